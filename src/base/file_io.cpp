// The part of the file functions that is the same on every platform: error texts, temporary
// names, a PendingFile's ownership and the AppendFile buffer. The system calls are in
// file_io_posix.cpp and file_io_win32.cpp.
#include "base/file_io.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/file_io_platform.hpp"

namespace base {
namespace file_io {
namespace {

// How error texts name each operation.
std::string_view OperationName(base::ErrorKind kind) {
  switch (kind) {
    case base::ErrorKind::kOpen:
      return "open";
    case base::ErrorKind::kRead:
      return "read";
    case base::ErrorKind::kWrite:
      return "write";
    case base::ErrorKind::kSync:
      return "sync";
    case base::ErrorKind::kRename:
      return "rename";
    case base::ErrorKind::kMakeFolder:
      return "mkdir";
    case base::ErrorKind::kReadLink:
      return "readlink";
    case base::ErrorKind::kTruncate:
      return "truncate";
    default:  // no file operation's kind
      break;
  }
  return "file";
}

}  // namespace

// Takes the reason as text so that both kinds of caller can share the wording: ErrnoError below
// gets it from the C library, while the platform parts pass the program's own reason with code 0.
base::Error FileError(base::ErrorKind kind, const std::string& path, int code,
                      std::string_view reason) {
  std::string text(OperationName(kind));
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return base::Error(kind, path, code, std::move(text));
}

// generic_category explains errno values on every platform, so this also serves the C library
// calls of the Windows build, whose system calls report numbers of another kind.
base::Error ErrnoError(base::ErrorKind kind, const std::string& path, int code) {
  return FileError(kind, path, code, std::generic_category().message(code));
}

// Mixes clock, process id and a call counter: two calls in one process within the same clock tick
// still differ by the counter. PendingFile::Create retries if a name is taken all the same.
std::string UniqueSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::uint64_t mix = now ^ (ProcessId() << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  // Folding the high bits into the low ones can be undone, so two different values stay different.
  mix ^= mix >> 31;
  // 16 hex digits and the closing null take 17 of these bytes.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(mix));
  return buf;
}

}  // namespace file_io

using file_io::ErrnoError;
using file_io::kNoHandle;

PendingFile::PendingFile(std::string temp_path, std::string error_path, std::intptr_t handle)
    : temp_path_(std::move(temp_path)), error_path_(std::move(error_path)), handle_(handle) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : temp_path_(std::move(other.temp_path_)),
      error_path_(std::move(other.error_path_)),
      handle_(std::exchange(other.handle_, kNoHandle)),
      moved_(std::exchange(other.moved_, true)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // What this object held goes first: its handle is closed and its temporary file, if not yet
    // moved, is removed.
    Discard();
    temp_path_ = std::move(other.temp_path_);
    error_path_ = std::move(other.error_path_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    // Marking the source as moved keeps its destructor from removing the file that now belongs
    // here.
    moved_ = std::exchange(other.moved_, true);
  }
  return *this;
}

PendingFile::~PendingFile() { Discard(); }

base::Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path, bool buffered) {
  std::FILE* file = file_io::OpenAppending(path);
  if (file == nullptr) return std::unexpected(ErrnoError(base::ErrorKind::kOpen, path, errno));
  // The buffer is ours (see Flush); the stream's own could split a batch between writes.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return std::unique_ptr<AppendFile>(new AppendFile(file, path, buffered));
}

base::Status AppendFile::Truncate() {
  // Bytes buffered before the call must not come out after the file was emptied. If they cannot be
  // written, the file is left as it was.
  if (auto flushed = Flush(); !flushed) return flushed;
  if (const int failed = file_io::TruncateOpen(file_); failed != 0) {
    return std::unexpected(ErrnoError(base::ErrorKind::kTruncate, path_, failed));
  }
  return {};
}

AppendFile::~AppendFile() {
  (void)Flush();
  std::fclose(file_);
}

base::Status AppendFile::WriteBytes(std::string_view bytes) {
  if (!buffered_) return Write(bytes);
  pending_.append(bytes);
  return {};
}

base::Status AppendFile::Flush() {
  if (pending_.empty()) return {};
  base::Status written = Write(pending_);
  // Cleared after a failure too, so that a later Flush does not send the same bytes again.
  pending_.clear();
  return written;
}

base::Status AppendFile::Write(std::string_view bytes) {
  // A short count is a failure as well: the stream has no buffer that could hold the rest.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    return std::unexpected(ErrnoError(base::ErrorKind::kWrite, path_, errno));
  }
  return {};
}

}  // namespace base
