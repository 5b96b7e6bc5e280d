// LineScanner: splits a byte stream into lines.
//
// A line ends at LF; one CR directly before the LF is dropped with it; a last line without LF
// at the end of the stream still counts. A line may be at most kMaxLine bytes long including
// its line end (kMaxLine - 1 for a last line without LF); a longer line stops the scanner with
// an error. Not thread-safe: one reader task uses it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

namespace base {

class LineScanner {
 public:
  static constexpr std::size_t kMaxLine = 65536;
  static constexpr std::size_t kBufferSize = 2 * kMaxLine;
  static constexpr std::size_t kInitialBuffer = 16 * 1024;
  // The error text of a line over the limit.
  static constexpr std::string_view kLineTooLong = "line too long";

  explicit LineScanner(ByteSource& source);

  // The next line without its line end, valid until the next call; std::nullopt at the clean
  // end of the stream; an error when reading failed or a line is too long. After the end or
  // an error every further call returns the same outcome.
  Result<std::optional<std::string_view>> Next();

 private:
  // Reads more bytes behind end_, first moving the unread part to the front when the free room
  // is small. Returns false (and sets the sticky outcome) at the end of the stream or on error.
  bool Fill();

  ByteSource& source_;
  // One buffer for the scanner's life: lines are returned as views into it, so a line costs
  // no allocation. It starts small and grows, when a line needs it, up to kBufferSize.
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = kInitialBuffer;
  std::size_t start_ = 0;       // first unread byte
  std::size_t scanned_ = 0;     // bytes from start_ already known to hold no LF
  std::size_t end_ = 0;         // one past the last buffered byte
  bool eof_ = false;            // the source reported the clean end of the stream
  std::optional<Error> error_;  // sticky read or line-too-long error
};

}  // namespace base
