#include "base/console.hpp"

#include <cstdio>

#include "base/mutex.hpp"

namespace base {
namespace {

class StdoutSink final : public Console {
 public:
  Status WriteBytes(std::string_view bytes) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0) {
      return Fail("write to standard output failed");
    }
    return {};
  }

 private:
  Mutex mu_;  // one write at a time reaches standard output whole
};

}  // namespace

Console& StdoutConsole() {
  static StdoutSink console;
  return console;
}

}  // namespace base
