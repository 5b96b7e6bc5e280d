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

  explicit LineScanner(ByteSource& source);

  // The next line without its line end, valid until the next call; std::nullopt at the clean
  // end of the stream; an error when reading failed or a line is too long. After the end or
  // an error every further call returns the same outcome.
  Result<std::optional<std::string_view>> Next();

 private:
  ByteSource& source_;
  // Implementation state (buffer, positions, sticky end) is private to line_scanner.cpp's
  // author; kept here so the scanner needs no allocation per line.
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base
