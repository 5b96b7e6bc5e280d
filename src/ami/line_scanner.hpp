// LineScanner: splits a byte stream into lines.
//
// A line ends at LF; one CR directly before the LF is dropped with it; a last line without LF
// at the end of the stream still counts. A line may be at most kMaxLine bytes long including
// its line end (kMaxLine - 1 for a last line without LF); a longer line stops the scanner with
// an error. Not thread-safe: one reader task uses it.
//
// Two ways to feed it. Pulling: made with a source, Next reads from it whenever no whole line
// is buffered (and may block there). Pushing: made without one, the owner (an event loop)
// reads into Room, reports the bytes with Filled and the end with End, and Next returns
// nullopt with Starved() true when it needs more bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

namespace ami {

class LineScanner {
 public:
  static constexpr std::size_t kMaxLine = 65536;
  static constexpr std::size_t kBufferSize = 2 * kMaxLine;
  static constexpr std::size_t kInitialBuffer = 16 * 1024;
  // The error text of a line over the limit (of kind ErrorKind::kLineTooLong).
  static constexpr std::string_view kLineTooLong = "line too long";

  explicit LineScanner(base::ByteSource& source);
  // A pushed scanner: see Room, Filled and End.
  LineScanner();
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;

  // The next line without its line end, valid until the next call; std::nullopt at the clean
  // end of the stream; an error when reading failed or a line is too long. After the end or
  // an error every further call returns the same outcome.
  // Pushed, std::nullopt also means that no whole line is buffered yet (Starved).
  base::Result<std::optional<std::string_view>> Next();

  // Pushed only. Free room behind the buffered bytes to read into (never empty, and large
  // enough for a read to be worth it), valid until the next call of any member; then Filled
  // with the count read into it, or End with the stream's end (no error) or its read error.
  std::span<char> Room();
  void Filled(std::size_t n) { end_ += n; }
  void End(std::optional<base::Error> error);
  // Whether the line Next returned last ended in CR LF (or was the last one, without a line
  // end), rather than in an LF alone.
  bool EndedInCrLf() const { return last_cr_; }
  // Pushed: the last Next returned nullopt because it needs more bytes, not at the end.
  bool Starved() const { return !eof_ && !error_; }

 private:
  // Reads more bytes behind end_ (see MakeRoom). Returns false (and sets the sticky outcome)
  // at the end of the stream or on error, and when pushed.
  bool Fill();
  // Moves the unread part to the front or grows the buffer when the free room is small.
  void MakeRoom();

  base::ByteSource* const source_;  // null when pushed
  // One buffer for the scanner's life: lines are returned as views into it, so a line costs
  // no allocation. It starts small and grows, when a line needs it, up to kBufferSize.
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = kInitialBuffer;
  std::size_t start_ = 0;             // first unread byte
  std::size_t scanned_ = 0;           // bytes from start_ already known to hold no LF
  std::size_t end_ = 0;               // one past the last buffered byte
  bool last_cr_ = false;              // see EndedInCrLf
  bool eof_ = false;                  // the source reported the clean end of the stream
  std::optional<base::Error> error_;  // sticky read or line-too-long error
};

}  // namespace ami
