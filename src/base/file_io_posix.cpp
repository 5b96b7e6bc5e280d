// The file functions over POSIX calls (file descriptors, rename, link).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/file_io.hpp"
#include "base/file_io_platform.hpp"

namespace base {
namespace file_io {

std::uint64_t ProcessId() { return static_cast<std::uint64_t>(getpid()); }

std::FILE* OpenAppending(const std::string& path) {
  // O_NONBLOCK for the open alone: a FIFO in place of the file, with nobody reading it, fails
  // at once (ENXIO) instead of holding the writer until a reader comes.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // Later writes should wait as usual, so the flag is taken off again while the other flags are
  // kept.
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    // close may set errno itself, and the caller reads errno to learn why the open failed.
    const int failed = errno;
    close(fd);
    errno = failed;
    return nullptr;
  }
  // From here the stream owns the descriptor, and fclose closes it. If fdopen fails, the
  // descriptor is still ours to close.
  std::FILE* file = fdopen(fd, "ab");
  if (file == nullptr) {
    const int failed = errno;
    close(fd);
    errno = failed;
  }
  return file;
}

// The stream was opened with O_APPEND, so the next write lands at the new end, offset 0, without
// any seek.
int TruncateOpen(std::FILE* file) { return ftruncate(fileno(file), 0) != 0 ? errno : 0; }

}  // namespace file_io

namespace {

using base::ErrorKind;
using file_io::kNoHandle;
using file_io::kTempNameAttempts;
using file_io::UniqueSuffix;

// Links followed before a chain counts as a loop (Linux's own limit).
constexpr int kMaxLinkHops = 40;

// The default argument is evaluated at each call, so errno is read there. Build the error before
// any close or other call that may change errno.
base::Error FileError(ErrorKind kind, const std::string& path, int code = errno) {
  return file_io::ErrnoError(kind, path, code);
}

}  // namespace

base::Result<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in place of the file must not block the open (no effect on files).
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError(ErrorKind::kOpen, path));
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0) {
      // A signal came before any data was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      auto error = FileError(ErrorKind::kRead, path);
      close(fd);
      return std::unexpected(std::move(error));
    }
    // Only a read of zero bytes ends the loop; a short read just goes round again.
    if (got == 0) break;
    content.append(buf, static_cast<std::size_t>(got));
  }
  close(fd);
  return content;
}

base::Result<FileReader> FileReader::Open(const std::string& path) {
  // O_NONBLOCK: a FIFO in place of the file must not block the open (no effect on files).
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError(ErrorKind::kOpen, path));
  struct stat st{};
  // Asks about the open descriptor, not the path, so the answer is about the very file that will
  // be read even if the name is given to another one meanwhile.
  if (fstat(fd, &st) != 0) {
    auto error = FileError(ErrorKind::kOpen, path);
    close(fd);
    return std::unexpected(std::move(error));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return std::unexpected(file_io::FileError(ErrorKind::kOpen, path, 0, "not a regular file"));
  }
  return FileReader(path, fd, static_cast<std::uint64_t>(st.st_size));
}

FileReader::FileReader(FileReader&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, kNoHandle)),
      size_(other.size_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed first, or its descriptor would leak when handle_ is
    // overwritten.
    if (handle_ != kNoHandle) close(static_cast<int>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    size_ = other.size_;
  }
  return *this;
}

FileReader::~FileReader() {
  if (handle_ != kNoHandle) close(static_cast<int>(handle_));
}

base::Result<std::size_t> FileReader::ReadAt(std::uint64_t offset, char* out, std::size_t n) {
  // Also keeps the subtraction below from wrapping round when offset lies beyond the end.
  if (offset >= size_) return 0;
  // With a size of 10, an offset of 8 and n of 5, only 2 bytes are asked for.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  std::size_t done = 0;
  while (done < n) {
    // pread takes its own offset and leaves the descriptor's position alone, so calls may come in
    // any order.
    const ssize_t got =
        pread(static_cast<int>(handle_), out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError(ErrorKind::kRead, path_));
    }
    if (got == 0) break;  // the file was cut meanwhile
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool IsMissing(const base::Error& error) {
  return error.Kind() == ErrorKind::kOpen && error.Code() == ENOENT;
}

base::Result<std::vector<std::string>> FolderNames(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(FileError(ErrorKind::kOpen, folder));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // start at zero.
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Taken before closedir, which may change errno.
  const int failed = errno;
  closedir(dir);
  if (failed != 0) return std::unexpected(FileError(ErrorKind::kRead, folder, failed));
  return names;
}

base::Status CreateParentFolders(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // No slash means the current folder and a slash at 0 means the root: neither has to be created.
  if (slash == std::string::npos || slash == 0) return {};
  const std::string folder = path.substr(0, slash);
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return {};
  // Works upwards until a folder exists, then creates on the way back. For "/a/b/c.txt" with only
  // "/a" there, the call for "/a/b" finds "/a" and returns, and then "/a/b" is made.
  if (auto parent = CreateParentFolders(folder); !parent) return parent;
  // EEXIST means that someone else created the folder after the stat above, which is just as good.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(FileError(ErrorKind::kMakeFolder, folder));
  }
  return {};
}

// Unlike CreateParentFolders, the last part of the path is created too. For "a/b/" the inner call
// makes "a/b", and the mkdir of "a/b/" then meets EEXIST, which counts as success.
base::Status CreateFolders(const std::string& folder) {
  if (folder.empty()) return {};
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return {};  // what is there is the open's concern
  const std::size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = CreateFolders(folder.substr(0, slash)); !parent) return parent;
  }
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(FileError(ErrorKind::kMakeFolder, folder));
  }
  return {};
}

base::Status CheckWritable(const std::string& path) {
  // Without O_TRUNC the content of an existing file stays. The mode counts only for a file created
  // here.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileError(ErrorKind::kOpen, path));
  close(fd);
  return {};
}

base::Result<std::string> LinkTarget(const std::string& path) {
  std::string current = path;
  // Each round follows one link, and the round after the last link finds the file: a chain of 40
  // links still resolves, one of 41 ends in ELOOP.
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    struct stat st;
    // Anything but a link (nothing at all included) is the file to write; an lstat that
    // fails for another reason leaves the open to say why.
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // One byte more than the link's length, so that a full buffer means a cut result: a target of
    // 5 characters gets 6 bytes, and readlink returning 5 shows that all of it fitted. A link that
    // reports size 0 starts with 256.
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    ssize_t got;
    while ((got = readlink(current.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<std::size_t>(got) == target.size()) {
      target.resize(target.size() * 2);  // the link changed since lstat; read it whole
    }
    if (got < 0) return std::unexpected(FileError(ErrorKind::kReadLink, current));
    target.resize(static_cast<std::size_t>(got));
    if (target.empty() || target.front() != '/') {
      const std::size_t slash = current.find_last_of('/');
      // The link's own folder goes in front, slash included: "/etc/app/conf" pointing to "../x"
      // becomes "/etc/app/../x". With no slash in the link's path, the target is already relative
      // to the same folder.
      if (slash != std::string::npos) target.insert(0, current, 0, slash + 1);
    }
    current = std::move(target);
  }
  return std::unexpected(FileError(ErrorKind::kOpen, path, ELOOP));
}

base::Status MoveReplacing(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(FileError(ErrorKind::kRename, to));
  }
  return {};
}

base::Result<PendingFile> PendingFile::Create(const std::string& prefix, FileMode mode,
                                              const std::string& error_path) {
  // The process umask is still taken off these bits by open.
  const mode_t bits = mode == FileMode::kOwnerOnly ? 0600 : 0666;
  int last = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = prefix + UniqueSuffix() + ".tmp";
    // O_EXCL makes open fail on a name that exists, even a symbolic link, so no other file is ever
    // opened or changed here.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
    if (fd >= 0) return PendingFile(std::move(temp), error_path, fd);
    last = errno;
    // Only a taken name is worth another try; a missing folder or a refused permission would fail
    // the same way each time.
    if (last != EEXIST) break;
  }
  return std::unexpected(FileError(ErrorKind::kOpen, error_path, last));
}

base::Status PendingFile::WriteAndClose(std::string_view bytes) {
  const int fd = static_cast<int>(handle_);
  base::Status status;
  while (!bytes.empty()) {
    const ssize_t wrote = write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    // A write of nothing sets no errno, so it is reported as EIO; going on could loop forever.
    if (wrote <= 0) {
      status = std::unexpected(FileError(ErrorKind::kWrite, error_path_, wrote < 0 ? errno : EIO));
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // Some file systems report a full disk only when the data is flushed.
  if (status && fsync(fd) != 0) {
    status = std::unexpected(FileError(ErrorKind::kSync, error_path_));
  }
  // Closed on failure as well, and the handle cleared so that Discard does not close it twice. The
  // temporary file stays until it is moved or discarded.
  close(fd);
  handle_ = kNoHandle;
  return status;
}

base::Status PendingFile::ReplaceTo(const std::string& path) {
  if (rename(temp_path_.c_str(), path.c_str()) != 0) {
    return std::unexpected(FileError(ErrorKind::kRename, path));
  }
  // The temporary name is gone now; this keeps Discard from removing whatever may bear it later.
  moved_ = true;
  return {};
}

base::Result<bool> PendingFile::MoveToNew(const std::string& path) {
  // A hard link never replaces its target, and appears with the whole content at once.
  if (link(temp_path_.c_str(), path.c_str()) == 0) {
    // Until this call the file has both names, with the same content under each.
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
  // EINVAL and ENOSYS say only that this kind of rename is not supported here, so the error of
  // link, kept in code, is the more useful one to report.
  if (errno != EINVAL && errno != ENOSYS) code = errno;
#endif
  return std::unexpected(FileError(ErrorKind::kRename, path, code));
}

// Ends in a state where a second call does nothing, since both the assignment operator and the
// destructor call it.
void PendingFile::Discard() {
  if (handle_ != kNoHandle) close(static_cast<int>(handle_));
  handle_ = kNoHandle;
  if (!moved_ && !temp_path_.empty()) unlink(temp_path_.c_str());
  moved_ = true;
}

}  // namespace base
