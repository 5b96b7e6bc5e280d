// TempDir: a fresh, empty temporary folder that is removed with everything in it at the end
// of its owner's scope; and whole-file helpers for the files tests put in it.
//
// Not thread-safe to create or destroy; the path may be used from any task.
#pragma once

#include <filesystem>
#include <string>

namespace support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Path() joined with a relative name.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Takes the write permission of a file or folder away for its scope, and gives it back (so
// the TempDir can remove it). The permission bits decide nothing for a process that may write
// anything (root) nor on Windows: Works() is false there, and a test of a read-only file skips.
class ReadOnly {
 public:
  explicit ReadOnly(std::filesystem::path path);
  ~ReadOnly();
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;

  static bool Works();

 private:
  std::filesystem::path path_;
  std::filesystem::perms before_;
};

#ifndef _WIN32
// For its scope, makes writes past `bytes` in any regular file of the process fail (EFBIG), as
// a full disk would. POSIX only (a resource limit).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long long old_soft_ = 0;
  void (*old_handler_)(int) = nullptr;
};
#endif

// The whole content of a file (empty when it cannot be read), and a file written whole.
std::string ReadAll(const std::filesystem::path& path);
void WriteAll(const std::filesystem::path& path, const std::string& bytes);

}  // namespace support
