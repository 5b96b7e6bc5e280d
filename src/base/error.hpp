// Error values and the result type every operation returns.
//
// An Error carries one line of text: one of the program's fixed messages, or the platform's
// own text for a socket or file failure. The text is for people (the console, the status
// line, the page); code that must tell one error from another reads its kind, the path it
// concerns and the system's reason code instead, never the text. No exception crosses a module
// boundary; operations return Result<T> (a value or an Error) or Status (success or an Error).
// Values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace base {

// What failed. A file operation's failure is said once and then retried: the same operation
// on the same file for the same reason is the same fault again, anything else is news. The
// connection's kinds say how it failed or ended: the status tells the ends apart, and they
// choose the plain words the page and the activity log give a user (what happened, what to
// do); the text stays the system's, for standard output. Errors no code tells apart share
// kOther.
enum class ErrorKind : std::uint8_t {
  kOther,       // a fixed message, a peer's answer, a socket's failure
  kOpen,        // opening or creating a file
  kRead,        // reading a file
  kWrite,       // writing to a file
  kSync,        // flushing a file to the disk
  kRename,      // moving a file to its name
  kMakeFolder,  // creating a folder
  kReadLink,    // reading a symbolic link
  kTruncate,    // emptying a file
  // The connection to the exchange, from the dial to its end.
  kAddress,           // the address cannot be dialled as written (no port, too many colons)
  kUnknownHost,       // the host name is not known
  kRefused,           // nothing listens at the address
  kUnreachable,       // no route to the address
  kDialTimeout,       // the dial was not answered in time
  kDial,              // the dial failed for another reason, or one not told apart
  kClosedAtLogin,     // the peer accepted (and may have greeted), then closed before the login
  kLoginTimeout,      // the login was not answered in time
  kLoginRefused,      // the exchange answered the login with a refusal
  kPeerClosed,        // the peer closed the connection
  kLineTooLong,       // the peer sent a line over the protocol's length limit
  kLineWithoutColon,  // the peer sent a line without a colon where a parameter line belongs
  kConnection,        // reading from or writing to the connection failed
  kPingTimeout,       // the peer did not answer a ping in time
};

// Whether `kind` is one of the file operations' kinds (kOpen to kTruncate).
constexpr bool IsFileKind(ErrorKind kind) {
  return kind >= ErrorKind::kOpen && kind <= ErrorKind::kTruncate;
}

class Error {
 public:
  // An error of kind kOther, with no path.
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A failure concerning `path`; `code` is the system's number for the reason (errno, or a
  // Windows error code), 0 when the reason is the program's own.
  Error(ErrorKind kind, std::string path, int code, std::string text)
      : kind_(kind), path_(std::move(path)), code_(code), text_(std::move(text)) {}

  ErrorKind Kind() const { return kind_; }
  const std::string& Path() const { return path_; }  // empty when it concerns no file
  int Code() const { return code_; }
  const std::string& Text() const { return text_; }

  // Whether `other` is the same fault: the same kind at the same path for the same reason.
  // The texts are not compared (each follows from these, for a file's failure); errors of
  // kind kOther are all one fault to this comparison.
  bool SameFault(const Error& other) const {
    return kind_ == other.kind_ && path_ == other.path_ && code_ == other.code_;
  }

  // Equality would have to choose between the text and the fault: ask SameFault.
  friend bool operator==(const Error&, const Error&) = delete;

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::string path_;
  int code_ = 0;
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

// Success, or the error that stopped the operation.
using Status = std::expected<void, Error>;

// An error that may be absent, as recorded for later display.
using MaybeError = std::optional<Error>;

// Shorthand for returning a failure: `return Fail("text");`.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace base
