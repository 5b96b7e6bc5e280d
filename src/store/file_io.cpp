/*
 * Reads whole files, creates folders, replaces files through a temporary one, and appends to logs,
 * with one set of functions for Windows and one for POSIX. A PendingFile goes through a fixed
 * order: Create opens a fresh temporary file, WriteAndClose fills, flushes and closes it, and
 * ReplaceTo or MoveToNew gives it its final name. Its handle_ and moved_ record what is still
 * owed, so that Discard, run by the destructor, closes and deletes only what remains. AppendFile
 * either writes at once or gathers text in pending_ until Flush. Failures come back as an error
 * naming the operation, the path and the system's reason.
 */
#include "store/file_io.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/utf16.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace store {
namespace {

// Equals INVALID_HANDLE_VALUE on Windows and is no valid descriptor on POSIX, so one value means
// "closed" on both.
constexpr std::intptr_t kNoHandle = -1;
// A clash of random temporary names is rare; this bounds the retries when something else
// keeps the names taken.
constexpr int kTempNameAttempts = 100;
// Links followed before a chain counts as a loop (Linux's own limit).
[[maybe_unused]] constexpr int kMaxLinkHops = 40;

// A suffix that differs between processes and between calls.
std::string UniqueSuffix() {
  // Shared by all threads of the process; it keeps two calls within the same clock tick apart.
  static std::atomic<std::uint64_t> counter{0};
  const auto now =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#ifdef _WIN32
  const auto pid = static_cast<std::uint64_t>(GetCurrentProcessId());
#else
  const auto pid = static_cast<std::uint64_t>(getpid());
#endif
  // The multiplier is odd, so different counts give different products modulo 2^64. The shift puts
  // the low 24 bits of the process id at the top, where the clock changes slowest.
  std::uint64_t mix = now ^ (pid << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  // Folds high bits into the low ones; the step is reversible, so distinct values stay distinct.
  mix ^= mix >> 31;
  // Sixteen hex digits and the NUL take 17 bytes.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(mix));
  return buf;
}

#ifdef _WIN32

// FormatMessageW allocates the text itself, so it must be released with LocalFree. Inserts are
// ignored because no arguments are passed for them. A code without a text reads as, for example,
// "error 12345".
std::string SystemReason(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason;
  if (n != 0 && text != nullptr) reason = NarrowToUtf8(std::wstring_view(text, n));
  if (text != nullptr) LocalFree(text);
  // One line: the system's texts end in CR LF.
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = "error " + std::to_string(code);
  return reason;
}

// The default code is fetched at each call, before the body runs. Call this directly after the
// failed function: another system call in between could overwrite the code.
base::Error FileError(std::string_view op, const std::string& path, DWORD code = GetLastError()) {
  return base::Error(std::string(op) + " " + path + ": " + SystemReason(code));
}

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

#else

// As on Windows, errno is read at the call, so nothing that may change it can come between the
// failure and this.
base::Error FileError(std::string_view op, const std::string& path, int code = errno) {
  return base::Error(std::string(op) + " " + path + ": " + std::generic_category().message(code));
}

#endif

}  // namespace

#ifdef _WIN32

// Sharing read, write and delete lets others go on writing, renaming or deleting the file while it
// is read.
base::Result<std::string> ReadWholeFile(const std::string& path) {
  HANDLE h = CreateFileW(WidenUtf8(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(FileError("open", path));
  std::string content;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      // Built before CloseHandle, which may change the last error.
      auto error = FileError("read", path);
      CloseHandle(h);
      return std::unexpected(std::move(error));
    }
    // A successful read of zero bytes is the end of the file.
    if (got == 0) break;
    content.append(buf, got);
  }
  CloseHandle(h);
  return content;
}

base::Status CreateParentFolders(const std::string&) { return {}; }

// Creates missing levels from the outermost inwards. For "C:\a\b" the separator follows 'a', so
// "C:\a" is handled first; there the separator follows ':', which ends the recursion, and "C:\a"
// then "C:\a\b" are created.
base::Status CreateFolders(const std::string& folder) {
  if (folder.empty()) return {};
  const std::wstring wide = WidenUtf8(folder);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return {};  // what is there is the open's concern
  const std::size_t sep = folder.find_last_of("\\/");
  // "C:\x" has the parent "C:" (a drive) and "\\server\share\x" a share: both exist or not.
  if (sep != std::string::npos && sep > 0 && folder[sep - 1] != ':' && folder[sep - 1] != '\\' &&
      folder[sep - 1] != '/') {
    if (auto parent = CreateFolders(folder.substr(0, sep)); !parent) return parent;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Another process may have created the folder since the check above, and a path with a
    // trailing separator was already created as its own parent. Both count as success.
    if (code != ERROR_ALREADY_EXISTS) return std::unexpected(FileError("mkdir", folder, code));
  }
  return {};
}

// Has a side effect: a missing file is created empty and stays. Existing content is left alone.
base::Status CheckWritable(const std::string& path) {
  HANDLE h = CreateFileW(WidenUtf8(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(FileError("open", path));
  CloseHandle(h);
  return {};
}

base::Result<std::string> LinkTarget(const std::string& path) { return path; }

// Replaces an existing `to`. Copying is not allowed by the flags, so a move to another volume
// fails.
base::Status MoveReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(WidenUtf8(from).c_str(), WidenUtf8(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected(FileError("rename", to));
  }
  return {};
}

base::Result<PendingFile> PendingFile::Create(const std::string& prefix, FileMode /*mode*/,
                                              const std::string& error_path) {
  // Windows has no mode bits: the new file takes the folder's access rules, as any file does.
  DWORD last = ERROR_FILE_EXISTS;
  // Only a taken name is worth another try; a missing folder or denied access would fail the same
  // way with each new name. The error names error_path, so the caller never sees the temporary
  // name.
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = prefix + UniqueSuffix() + ".tmp";
    // CREATE_NEW refuses an existing file, and share mode 0 keeps others from opening this one
    // until it is closed.
    HANDLE h = CreateFileW(WidenUtf8(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return PendingFile(std::move(temp), error_path, reinterpret_cast<std::intptr_t>(h));
    }
    last = GetLastError();
    if (last != ERROR_FILE_EXISTS && last != ERROR_ALREADY_EXISTS) break;
  }
  return std::unexpected(FileError("open", error_path, last));
}

base::Status PendingFile::WriteAndClose(std::string_view bytes) {
  HANDLE h = AsHandle(handle_);
  base::Status status;
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so large content goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5.
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD wrote = 0;
    // Success with nothing written is treated as a failure, or the loop would not end.
    if (!WriteFile(h, bytes.data(), chunk, &wrote, nullptr) || wrote == 0) {
      status = std::unexpected(FileError("write", error_path_));
      break;
    }
    bytes.remove_prefix(wrote);
  }
  // Flushed only after a complete write, so an earlier write error is the one reported.
  if (status && !FlushFileBuffers(h)) status = std::unexpected(FileError("sync", error_path_));
  CloseHandle(h);
  // The handle is closed on failure too; marking it keeps Discard from closing it a second time.
  handle_ = kNoHandle;
  return status;
}

// Needs WriteAndClose first: the open handle shares nothing and would block the move. After a
// failure moved_ stays false, so the temporary file is still deleted later.
base::Status PendingFile::ReplaceTo(const std::string& path) {
  if (!MoveFileExW(WidenUtf8(temp_path_).c_str(), WidenUtf8(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(FileError("rename", path));
  }
  moved_ = true;
  return {};
}

// Gives true when moved and false when the name is taken. After false the temporary file is still
// there, so another name can be tried.
base::Result<bool> PendingFile::MoveToNew(const std::string& path) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (!MoveFileExW(WidenUtf8(temp_path_).c_str(), WidenUtf8(path).c_str(),
                   MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    return std::unexpected(FileError("rename", path, code));
  }
  moved_ = true;
  return true;
}

// Closes before deleting, since the unshared handle would block the deletion. Setting moved_ at
// the end makes a second call do nothing.
void PendingFile::Discard() {
  if (handle_ != kNoHandle) CloseHandle(AsHandle(handle_));
  handle_ = kNoHandle;
  if (!moved_ && !temp_path_.empty()) DeleteFileW(WidenUtf8(temp_path_).c_str());
  moved_ = true;
}

#else  // POSIX

base::Result<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in place of the file must not block the open (no effect on files).
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError("open", path));
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0) {
      // A signal interrupted the read before any data arrived; try again.
      if (errno == EINTR) continue;
      auto error = FileError("read", path);
      close(fd);
      return std::unexpected(std::move(error));
    }
    if (got == 0) break;
    content.append(buf, static_cast<std::size_t>(got));
  }
  close(fd);
  return content;
}

// For "a/b/c.txt" creates "a", then "a/b", open to the owner only; the last component is taken as
// a file name and not created. A bare name or a file directly under "/" needs nothing.
base::Status CreateParentFolders(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string folder = path.substr(0, slash);
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return {};
  if (auto parent = CreateParentFolders(folder); !parent) return parent;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(FileError("mkdir", folder));
  }
  return {};
}

// Unlike CreateParentFolders, creates the last component as well, with permissions left to the
// process's umask.
base::Status CreateFolders(const std::string& folder) {
  if (folder.empty()) return {};
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return {};  // what is there is the open's concern
  const std::size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = CreateFolders(folder.substr(0, slash)); !parent) return parent;
  }
  // EEXIST covers a folder made by someone else since the stat, and "a/b/", whose parent "a/b" was
  // created just before.
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(FileError("mkdir", folder));
  }
  return {};
}

base::Status CheckWritable(const std::string& path) {
  // Without O_TRUNC existing content survives, while a missing file is created empty and stays.
  // O_NONBLOCK makes a FIFO without a reader fail instead of waiting.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileError("open", path));
  close(fd);
  return {};
}

// Follows links in the last component until it reaches something else. A rename replaces a link
// itself, so moving a new file over the result, not over `path`, keeps the link in place.
base::Result<std::string> LinkTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    struct stat st;
    // Anything but a link (nothing at all included) is the file to write; an lstat that
    // fails for another reason leaves the open to say why.
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // readlink cuts long targets silently, so a full buffer may mean a cut one. The spare byte
    // avoids that: a 10-byte target gets 11 bytes. Some file systems report size 0 for links,
    // hence the 256.
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    ssize_t got;
    while ((got = readlink(current.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<std::size_t>(got) == target.size()) {
      target.resize(target.size() * 2);  // the link changed since lstat; read it whole
    }
    if (got < 0) return std::unexpected(FileError("readlink", current));
    target.resize(static_cast<std::size_t>(got));
    // A relative target counts from the link's own folder: "/etc/app.conf" pointing to "real/app"
    // becomes "/etc/real/app".
    if (target.empty() || target.front() != '/') {
      const std::size_t slash = current.find_last_of('/');
      if (slash != std::string::npos) target.insert(0, current, 0, slash + 1);
    }
    current = std::move(target);
  }
  return std::unexpected(FileError("open", path, ELOOP));
}

base::Status MoveReplacing(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return std::unexpected(FileError("rename", to));
  return {};
}

base::Result<PendingFile> PendingFile::Create(const std::string& prefix, FileMode mode,
                                              const std::string& error_path) {
  // The umask may narrow these bits further.
  const mode_t bits = mode == FileMode::kOwnerOnly ? 0600 : 0666;
  int last = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = prefix + UniqueSuffix() + ".tmp";
    // O_EXCL fails on an existing name, even a dangling link, so no other file is ever opened
    // here.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
    if (fd >= 0) return PendingFile(std::move(temp), error_path, fd);
    last = errno;
    if (last != EEXIST) break;
  }
  return std::unexpected(FileError("open", error_path, last));
}

base::Status PendingFile::WriteAndClose(std::string_view bytes) {
  const int fd = static_cast<int>(handle_);
  base::Status status;
  while (!bytes.empty()) {
    // May write only part of the bytes; the loop continues with the rest.
    const ssize_t wrote = write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A zero return sets no errno, so EIO is reported in its place.
      status = std::unexpected(FileError("write", error_path_, wrote < 0 ? errno : EIO));
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // Some file systems report a full disk only when the data is flushed.
  if (status && fsync(fd) != 0) status = std::unexpected(FileError("sync", error_path_));
  close(fd);
  handle_ = kNoHandle;
  return status;
}

base::Status PendingFile::ReplaceTo(const std::string& path) {
  if (rename(temp_path_.c_str(), path.c_str()) != 0) {
    return std::unexpected(FileError("rename", path));
  }
  moved_ = true;
  return {};
}

base::Result<bool> PendingFile::MoveToNew(const std::string& path) {
  // A hard link never replaces its target, and appears with the whole content at once.
  if (link(temp_path_.c_str(), path.c_str()) == 0) {
    // Both names now refer to the same file; dropping the temporary one leaves the content under
    // `path`.
    unlink(temp_path_.c_str());
    moved_ = true;
    return true;
  }
  int code = errno;
  if (code == EEXIST) return false;
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  // File systems without hard links may still move without replacing.
  if (renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    moved_ = true;
    return true;
  }
  if (errno == EEXIST) return false;
  // EINVAL and ENOSYS only say that this kind of move is unsupported, so the error from link is
  // kept as the more useful one.
  if (errno != EINVAL && errno != ENOSYS) code = errno;
#endif
  return std::unexpected(FileError("rename", path, code));
}

void PendingFile::Discard() {
  if (handle_ != kNoHandle) close(static_cast<int>(handle_));
  handle_ = kNoHandle;
  if (!moved_ && !temp_path_.empty()) unlink(temp_path_.c_str());
  moved_ = true;
}

#endif

PendingFile::PendingFile(std::string temp_path, std::string error_path, std::intptr_t handle)
    : temp_path_(std::move(temp_path)), error_path_(std::move(error_path)), handle_(handle) {}

// The source is left with no handle and moved_ set, so its destructor neither closes nor deletes
// what now belongs here.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : temp_path_(std::move(other.temp_path_)),
      error_path_(std::move(other.error_path_)),
      handle_(std::exchange(other.handle_, kNoHandle)),
      moved_(std::exchange(other.moved_, true)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // Releases the file held so far, which would otherwise leak its handle and leave its temporary
    // file behind. The self-check above keeps this from destroying the file being assigned.
    Discard();
    temp_path_ = std::move(other.temp_path_);
    error_path_ = std::move(other.error_path_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    moved_ = std::exchange(other.moved_, true);
  }
  return *this;
}

PendingFile::~PendingFile() { Discard(); }

base::Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path, bool buffered) {
#ifdef _WIN32
  // Append mode creates a missing file and puts each write at the end.
  std::FILE* file = _wfopen(WidenUtf8(path).c_str(), L"ab");
#else
  std::FILE* file = std::fopen(path.c_str(), "ab");
#endif
  if (file == nullptr) {
    const int err = errno;
    return base::Fail("open " + path + ": " + std::generic_category().message(err));
  }
  // The buffer is ours (see Flush); the stream's own could split a batch between writes.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return std::unique_ptr<AppendFile>(new AppendFile(file, path, buffered));
}

// Flushes first, so that text gathered earlier does not reappear after the cut. If that flush
// fails, the file is not cut.
base::Status AppendFile::Truncate() {
  if (auto flushed = Flush(); !flushed) return flushed;
#ifdef _WIN32
  const int failed = _chsize_s(_fileno(file_), 0);
#else
  // ftruncate reports through errno and _chsize_s returns the code itself; both end up as an error
  // number, 0 for success.
  const int failed = ftruncate(fileno(file_), 0) != 0 ? errno : 0;
#endif
  if (failed != 0) {
    return base::Fail("truncate " + path_ + ": " + std::generic_category().message(failed));
  }
  return {};
}

AppendFile::~AppendFile() {
  (void)Flush();
  std::fclose(file_);
}

// In buffered mode this always succeeds; a write error shows only in the later Flush.
base::Status AppendFile::WriteBytes(std::string_view bytes) {
  if (!buffered_) return Write(bytes);
  pending_.append(bytes);
  return {};
}

base::Status AppendFile::Flush() {
  if (pending_.empty()) return {};
  base::Status written = Write(pending_);
  // Cleared even after a failure: the batch is dropped rather than retried, so a partly written
  // one is not repeated.
  pending_.clear();
  return written;
}

base::Status AppendFile::Write(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    const int err = errno;
    return base::Fail("write " + path_ + ": " + std::generic_category().message(err));
  }
  return {};
}

}  // namespace store
