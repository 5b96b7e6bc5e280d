// The file functions over Win32 calls, with UTF-16 paths (CreateFileW, MoveFileExW).
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/file_io.hpp"
#include "base/file_io_platform.hpp"
#include "base/utf16.hpp"

namespace base {
namespace file_io {

std::uint64_t ProcessId() { return static_cast<std::uint64_t>(GetCurrentProcessId()); }

std::FILE* OpenAppending(const std::string& path) {
  // _wfopen reports through errno, not GetLastError, which is what AppendFile::Open reads when it
  // gets null.
  return _wfopen(WidenUtf8(path).c_str(), L"ab");
}

// _chsize_s returns the errno value itself, or 0, so its result can be passed on as it is.
int TruncateOpen(std::FILE* file) { return _chsize_s(_fileno(file), 0); }

}  // namespace file_io

namespace {

using base::ErrorKind;
using file_io::kNoHandle;
using file_io::kTempNameAttempts;
using file_io::UniqueSuffix;

std::string SystemReason(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast of a pointer to a pointer. The buffer must be given back with LocalFree.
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
  // Not every code has a text; for a code of 12345 without one the reason reads "error 12345".
  if (reason.empty()) reason = "error " + std::to_string(code);
  return reason;
}

// The default argument is evaluated at each call, so GetLastError is read there, before
// SystemReason makes calls of its own. Build the error before CloseHandle, which may change the
// last error.
base::Error FileError(ErrorKind kind, const std::string& path, DWORD code = GetLastError()) {
  return file_io::FileError(kind, path, static_cast<int>(code), SystemReason(code));
}

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

base::Result<std::string> ReadWholeFile(const std::string& path) {
  // Sharing everything lets other programs write, rename or delete the file while it is being read
  // here, and lets this open succeed while another program has it open for writing.
  HANDLE h = CreateFileW(WidenUtf8(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(FileError(ErrorKind::kOpen, path));
  std::string content;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      auto error = FileError(ErrorKind::kRead, path);
      CloseHandle(h);
      return std::unexpected(std::move(error));
    }
    // A read that succeeds with zero bytes is the end of the file.
    if (got == 0) break;
    content.append(buf, got);
  }
  CloseHandle(h);
  return content;
}

base::Result<FileReader> FileReader::Open(const std::string& path) {
  HANDLE h = CreateFileW(WidenUtf8(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(FileError(ErrorKind::kOpen, path));
  LARGE_INTEGER size{};
  // GetFileType turns away consoles and pipes, which have no size to read up to. A failed size
  // query gets the same error, with code 0 because the reason is the program's own text.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) {
    CloseHandle(h);
    return std::unexpected(file_io::FileError(ErrorKind::kOpen, path, 0, "not a regular file"));
  }
  return FileReader(path, reinterpret_cast<std::intptr_t>(h),
                    static_cast<std::uint64_t>(size.QuadPart));
}

FileReader::FileReader(FileReader&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, kNoHandle)),
      size_(other.size_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    // Without this the handle held so far would leak when it is overwritten below.
    if (handle_ != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    size_ = other.size_;
  }
  return *this;
}

FileReader::~FileReader() {
  if (handle_ != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

base::Result<std::size_t> FileReader::ReadAt(std::uint64_t offset, char* out, std::size_t n) {
  // Answers reads at or past the end, and keeps the subtraction below from wrapping round.
  if (offset >= size_) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  std::size_t done = 0;
  while (done < n) {
    // The handle was opened without FILE_FLAG_OVERLAPPED, so ReadFile still waits for the data;
    // the structure only says where to read, whatever the handle's own position is.
    OVERLAPPED at{};
    const std::uint64_t where = offset + done;
    at.Offset = static_cast<DWORD>(where);
    // The offset travels in two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD got = 0;
    // ReadFile counts in 32 bits, so a larger request is split into pieces of at most 1 GiB.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), out + done, want, &got, &at)) {
      // With an explicit offset, reading at the end is reported as an error, not as zero bytes. It
      // means the file has become shorter since the open, so what was read so far is returned.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(FileError(ErrorKind::kRead, path_));
    }
    if (got == 0) break;  // the file was cut meanwhile
    done += got;
  }
  return done;
}

// On this platform an open error carries the Win32 code, not an errno value. The second code
// stands for a missing folder on the way to the file.
bool IsMissing(const base::Error& error) {
  return error.Kind() == ErrorKind::kOpen &&
         (error.Code() == ERROR_FILE_NOT_FOUND || error.Code() == ERROR_PATH_NOT_FOUND);
}

base::Result<std::vector<std::string>> FolderNames(const std::string& folder) {
  std::wstring pattern = WidenUtf8(folder);
  // "C:\logs" and "C:\logs\" both become "C:\logs\*"; an empty name becomes "*", the current
  // folder.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(FileError(ErrorKind::kOpen, folder));
  std::vector<std::string> names;
  // FindFirstFileExW has already filled in the first entry, so it is handled before the next one
  // is asked for.
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(NarrowToUtf8(name));
  } while (FindNextFileW(h, &data));
  // The loop ends both when the entries run out and on an error; the code tells which, and it must
  // be read before FindClose can change it.
  const DWORD failed = GetLastError();
  FindClose(h);
  if (failed != ERROR_NO_MORE_FILES) {
    return std::unexpected(FileError(ErrorKind::kRead, folder, failed));
  }
  return names;
}

base::Status CreateParentFolders(const std::string&) { return {}; }

base::Status CreateFolders(const std::string& folder) {
  if (folder.empty()) return {};
  const std::wstring wide = WidenUtf8(folder);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return {};  // what is there is the open's concern
  const std::size_t sep = folder.find_last_of("\\/");
  // "C:\x" has the parent "C:" (a drive) and "\\server\share\x" a share: both exist or not.
  if (sep != std::string::npos && sep > 0 && folder[sep - 1] != ':' && folder[sep - 1] != '\\' &&
      folder[sep - 1] != '/') {
    // For "C:\a\b" this creates "C:\a" first; in that inner call the character before the
    // separator is ':', so the climb stops there.
    if (auto parent = CreateFolders(folder.substr(0, sep)); !parent) return parent;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Someone else may have created the folder since the check above; that is what was wanted too.
    if (code != ERROR_ALREADY_EXISTS) {
      return std::unexpected(FileError(ErrorKind::kMakeFolder, folder, code));
    }
  }
  return {};
}

base::Status CheckWritable(const std::string& path) {
  // OPEN_ALWAYS opens an existing file with its content kept and creates a missing one. It can set
  // a last error even on success, so only the handle tells whether it failed.
  HANDLE h = CreateFileW(WidenUtf8(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(FileError(ErrorKind::kOpen, path));
  CloseHandle(h);
  return {};
}

base::Result<std::string> LinkTarget(const std::string& path) { return path; }

base::Status MoveReplacing(const std::string& from, const std::string& to) {
  // No flag allows copying, so a move to another volume fails instead of turning into a copy that
  // readers could see half done.
  if (!MoveFileExW(WidenUtf8(from).c_str(), WidenUtf8(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected(FileError(ErrorKind::kRename, to));
  }
  return {};
}

base::Result<PendingFile> PendingFile::Create(const std::string& prefix, FileMode /*mode*/,
                                              const std::string& error_path) {
  // Windows has no mode bits: the new file takes the folder's access rules, as any file does.
  DWORD last = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = prefix + UniqueSuffix() + ".tmp";
    // CREATE_NEW fails when the name exists, so no other file is touched. The share mode of 0
    // keeps everyone else from opening the file until WriteAndClose closes it.
    HANDLE h = CreateFileW(WidenUtf8(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return PendingFile(std::move(temp), error_path, reinterpret_cast<std::intptr_t>(h));
    }
    last = GetLastError();
    // Both codes mean a taken name, for which a new suffix is tried; any other failure would most
    // likely repeat, so it ends the loop.
    if (last != ERROR_FILE_EXISTS && last != ERROR_ALREADY_EXISTS) break;
  }
  return std::unexpected(FileError(ErrorKind::kOpen, error_path, last));
}

base::Status PendingFile::WriteAndClose(std::string_view bytes) {
  HANDLE h = AsHandle(handle_);
  base::Status status;
  while (!bytes.empty()) {
    // WriteFile counts in 32 bits, so the data goes out in pieces of at most 1 GiB: 2.5 GiB takes
    // at least three calls.
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data(), chunk, &wrote, nullptr) || wrote == 0) {
      status = std::unexpected(FileError(ErrorKind::kWrite, error_path_));
      break;
    }
    bytes.remove_prefix(wrote);
  }
  // Skipped after a failed write, so that the first error is the one reported.
  if (status && !FlushFileBuffers(h)) {
    status = std::unexpected(FileError(ErrorKind::kSync, error_path_));
  }
  // Must happen before ReplaceTo or MoveToNew: Create opened the file without sharing, so Windows
  // refuses to rename it while this handle is open.
  CloseHandle(h);
  handle_ = kNoHandle;
  return status;
}

base::Status PendingFile::ReplaceTo(const std::string& path) {
  // WRITE_THROUGH makes the call return only once the move has reached the disk.
  if (!MoveFileExW(WidenUtf8(temp_path_).c_str(), WidenUtf8(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(FileError(ErrorKind::kRename, path));
  }
  moved_ = true;
  return {};
}

base::Result<bool> PendingFile::MoveToNew(const std::string& path) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (!MoveFileExW(WidenUtf8(temp_path_).c_str(), WidenUtf8(path).c_str(),
                   MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    // A taken name is an answer, not an error: moved_ stays false, so the caller may try another
    // name with the same file, and Discard removes it if none is found.
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    return std::unexpected(FileError(ErrorKind::kRename, path, code));
  }
  moved_ = true;
  return true;
}

void PendingFile::Discard() {
  // Closed before the delete, which would be refused while this unshared handle is open.
  if (handle_ != kNoHandle) CloseHandle(AsHandle(handle_));
  handle_ = kNoHandle;
  if (!moved_ && !temp_path_.empty()) DeleteFileW(WidenUtf8(temp_path_).c_str());
  // Set even when there was nothing to remove, so that a second call, such as the destructor's
  // after an assignment, does nothing.
  moved_ = true;
}

}  // namespace base
