// In-memory byte sources and sinks for tests of framing code.
//
// Not thread-safe: one test thread uses each object.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.hpp"

namespace support {

// Serves `data` in reads of at most `chunk` bytes, then the clean end of the stream, or
// `error` when one is given.
class StringSource : public base::ByteSource {
 public:
  explicit StringSource(std::string data, std::size_t chunk = 1 << 20,
                        std::optional<std::string> error = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), error_(std::move(error)) {}

  base::Result<std::size_t> ReadSome(char* buf, std::size_t size) override {
    ++reads_;
    if (pos_ == data_.size()) {
      if (error_) return base::Fail(*error_);
      return 0;
    }
    const std::size_t n = std::min({size, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  int Reads() const { return reads_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::optional<std::string> error_;
  std::size_t pos_ = 0;
  int reads_ = 0;
};

// Records every write; the write numbered `fail_at` (0-based) and all later ones fail.
class StringSink : public base::ByteSink {
 public:
  explicit StringSink(int fail_at = -1) : fail_at_(fail_at) {}

  base::Status WriteBytes(std::string_view bytes) override {
    if (fail_at_ >= 0 && writes_ >= fail_at_) return base::Fail("sink full");
    ++writes_;
    text_.append(bytes);
    return {};
  }

  const std::string& Text() const { return text_; }
  int Writes() const { return writes_; }

 private:
  int fail_at_;
  int writes_ = 0;
  std::string text_;
};

}  // namespace support
