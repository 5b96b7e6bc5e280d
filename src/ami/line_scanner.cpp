#include "ami/line_scanner.hpp"

#include <algorithm>
#include <cstring>

namespace ami {

LineScanner::LineScanner(base::ByteSource& source)
    : source_(&source), buf_(std::make_unique_for_overwrite<char[]>(kInitialBuffer)) {}

LineScanner::LineScanner()
    : source_(nullptr), buf_(std::make_unique_for_overwrite<char[]>(kInitialBuffer)) {}

void LineScanner::MakeRoom() {
  // A read into less than this is not worth a system call; the unread part is moved instead.
  constexpr std::size_t kSmallRoom = 4096;
  if (cap_ - end_ < kSmallRoom && start_ > 0) {
    // Keep the unread part (less than kMaxLine bytes, or Next would have failed) in front.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    // cap_ < kMaxLine here, for the same reason.
    const std::size_t bigger = std::min(2 * cap_, kBufferSize);
    auto grown = std::make_unique_for_overwrite<char[]>(bigger);
    std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    cap_ = bigger;
  }
}

std::span<char> LineScanner::Room() {
  MakeRoom();
  return {buf_.get() + end_, cap_ - end_};
}

void LineScanner::End(std::optional<base::Error> error) {
  if (error) {
    error_ = std::move(error);
  } else {
    eof_ = true;
  }
}

bool LineScanner::Fill() {
  if (error_ || eof_ || !source_) return false;
  if (end_ == cap_) {
    if (start_ > 0) {
      // Keep the unread part (less than kMaxLine bytes, or Next would have failed) in front.
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else {
      // cap_ < kMaxLine here, for the same reason.
      const std::size_t bigger = std::min(2 * cap_, kBufferSize);
      auto grown = std::make_unique_for_overwrite<char[]>(bigger);
      std::memcpy(grown.get(), buf_.get(), end_);
      buf_ = std::move(grown);
      cap_ = bigger;
    }
  }
  base::Result<std::size_t> n = source_->ReadSome(buf_.get() + end_, cap_ - end_);
  if (!n) {
    error_ = n.error();
    return false;
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

base::Result<std::optional<std::string_view>> LineScanner::Next() {
  for (;;) {
    const char* begin = buf_.get() + start_;
    const std::size_t unread = end_ - start_;
    if (const void* lf = std::memchr(begin + scanned_, '\n', unread - scanned_)) {
      const std::size_t len = static_cast<const char*>(lf) - begin;  // without the LF
      if (len + 1 > kMaxLine) break;
      start_ += len + 1;
      scanned_ = 0;
      std::size_t text = len;
      last_cr_ = text > 0 && begin[text - 1] == '\r';
      if (last_cr_) --text;
      return std::optional<std::string_view>(std::string_view(begin, text));
    }
    scanned_ = unread;
    // kMaxLine bytes without an LF: with its LF the line would be over the limit, and as a
    // last line it is over the limit already.
    if (unread >= kMaxLine) break;
    if (!Fill()) {
      if (error_) return std::unexpected(*error_);
      if (!eof_) return std::optional<std::string_view>();  // pushed: starved
      if (start_ == end_) return std::optional<std::string_view>();
      // The last line, without LF. A CR at its end is kept: it is not before an LF.
      std::string_view last(buf_.get() + start_, end_ - start_);
      last_cr_ = true;
      start_ = end_;
      scanned_ = 0;
      return std::optional<std::string_view>(last);
    }
  }
  error_ = base::Error(base::ErrorKind::kLineTooLong, {}, 0, std::string(kLineTooLong));
  return std::unexpected(*error_);
}

}  // namespace ami
