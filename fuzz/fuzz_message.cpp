// libFuzzer target for the AMI message parser: parses the whole input as a byte stream, then
// checks that every parsed message, written in wire form and parsed again, is the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ami/line_scanner.hpp"
#include "ami/message.hpp"

namespace {

// Serves the input in reads of varying size, so lines straddle reads.
class FuzzSource : public base::ByteSource {
 public:
  explicit FuzzSource(std::string_view data) : data_(data) {}
  base::Result<std::size_t> ReadSome(char* buf, std::size_t size) override {
    if (data_.empty()) return 0;
    std::size_t n = std::min({size, data_.size(), std::size_t{1} + (step_++ * 7) % 97});
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t step_ = 0;
};

class StringSink : public base::ByteSink {
 public:
  base::Status WriteBytes(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

std::vector<ami::MessagePtr> ParseAll(std::string_view data, bool& failed) {
  FuzzSource source(data);
  ami::LineScanner scanner(source);
  std::vector<ami::MessagePtr> out;
  failed = false;
  for (;;) {
    auto msg = ami::ParseMessage(scanner);
    if (!msg) {
      failed = true;
      return out;
    }
    if (!*msg) return out;
    if (!(*msg)->params) std::abort();  // a parsed message always has its table
    out.push_back(*msg);
  }
}

bool Same(const ami::Message& a, const ami::Message& b) {
  if (a.head != b.head || a.type != b.type || a.value != b.value) return false;
  if (a.params->size() != b.params->size()) return false;
  auto i = a.params->begin();
  for (auto j = b.params->begin(); j != b.params->end(); ++i, ++j) {
    if (*i != *j) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  bool failed = false;
  const auto messages = ParseAll(input, failed);
  // Written lines grow by at most three bytes (": " and CR); stay far below the line limit.
  if (size > 32 * 1024) return 0;
  for (const auto& m : messages) {
    if (m->value != ami::Canonical(m->value)) std::abort();
    // A command's output ("Response: Follows" up to "--END COMMAND--") is read into one
    // parameter of many lines; only the exchange sends it, the program never writes one.
    if (m->type == "Response" && m->value == "Follows") continue;
    StringSink sink;
    if (!m->Write(sink)) std::abort();
    bool again_failed = false;
    const auto again = ParseAll(sink.text, again_failed);
    if (again_failed || again.size() != 1 || !Same(*m, *again[0])) std::abort();
  }
  return 0;
}
