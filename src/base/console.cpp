#include "base/console.hpp"

#include <cstdio>
#include <mutex>

namespace base {
namespace {

class StdoutSink final : public Console {
 public:
  Status WriteBytes(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
      return Fail("write to standard output failed");
    }
    return {};
  }

 private:
  std::mutex mu_;
};

}  // namespace

Console& StdoutConsole() {
  static StdoutSink console;
  return console;
}

}  // namespace base
