// Whole-file reads and all-or-nothing file writes for the settings file and the call record
// files, over the platform's own file calls (POSIX, or Win32 with UTF-16 paths).
//
// Paths are UTF-8 byte strings on every platform. Error texts name the operation, the path and
// the system's reason ("open /x/y: No such file or directory"); the error carries the same as
// its kind (the operation), path and code. Free functions are safe to call from any thread; a
// PendingFile belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/utf16.hpp"

namespace base {

// Reads the whole file at `path`; fails when it cannot be opened or read.
base::Result<std::string> ReadWholeFile(const std::string& path);

// A regular file opened for reading at any offset, its size taken at the open: what is added
// later is not read, so a reading of it always ends. Anything else in the file's place (a
// device such as /dev/zero, a FIFO, a folder), which has no end to read to, is refused when
// it is opened, without blocking. Move-only; belongs to one thread at a time.
class FileReader {
 public:
  // Fails when the file cannot be opened (IsMissing tells a missing one) or is not a regular
  // file ("open <path>: not a regular file").
  static base::Result<FileReader> Open(const std::string& path);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  std::uint64_t Size() const { return size_; }
  // Reads up to `n` bytes at `offset` (never beyond Size) into `out`; the count read, short
  // only at Size.
  base::Result<std::size_t> ReadAt(std::uint64_t offset, char* out, std::size_t n);

 private:
  FileReader(std::string path, std::intptr_t handle, std::uint64_t size)
      : path_(std::move(path)), handle_(handle), size_(size) {}
  std::string path_;      // named by error texts
  std::intptr_t handle_;  // POSIX descriptor or Win32 HANDLE; kNoHandle once moved from
  std::uint64_t size_;
};

// Whether a failed open says that nothing has that name (the file, or a folder on its way, is
// missing), as opposed to something there that cannot be opened.
bool IsMissing(const base::Error& error);

// The names of the entries of `folder` ("." and ".." left out), in no particular order. Fails
// when the folder cannot be opened for listing (a missing one: IsMissing).
base::Result<std::vector<std::string>> FolderNames(const std::string& folder);

// Creates the folder that holds `path`, and any missing folder above it, readable by the owner
// only, as the XDG rules ask of a program whose settings folder does not exist yet. Does
// nothing on Windows, where the settings folder is the user's application-data folder.
base::Status CreateParentFolders(const std::string& path);

// Creates `folder` and every missing folder above it, as ordinary folders (the process's
// default permissions). Nothing to do when it exists. Separators are '/' on POSIX, '\\' or
// '/' on Windows.
base::Status CreateFolders(const std::string& folder);

// Opens `path` for writing without truncating it (creating it, owner-only, when missing) and
// closes it again: whether an existing file may be written, before it is replaced.
base::Status CheckWritable(const std::string& path);

// The file that writing `path` must replace: `path` itself, or, when it is a symbolic link, the
// file at the end of its chain of links (a relative link is read from the link's own folder),
// so that replacing it keeps the link and the link's target is what changes. A name that
// does not exist (a dangling link's target included) is the file to create. Fails only on a
// loop of links. Windows: `path` as it is.
base::Result<std::string> LinkTarget(const std::string& path);

// Moves the file at `from` to `to`, replacing a file there (a log's rotation). Fails, naming
// `to`, when `from` is missing or the move is refused (on Windows, while either is open).
base::Status MoveReplacing(const std::string& from, const std::string& to);

// Permission of a new file: read and write for its owner only, or an ordinary data file
// (read and write for all, less the process umask; never executable).
enum class FileMode { kOwnerOnly, kOrdinary };

// A new file written under a temporary name, to be moved to its final name once it is
// complete, so that the final name shows the whole content or nothing. The temporary file is
// removed when the PendingFile is destroyed without having been moved. Move-only.
class PendingFile {
 public:
  // Creates a new empty file named `prefix`, a unique suffix and ".tmp". `error_path` is the
  // path that error texts name (the file the caller means to write).
  static base::Result<PendingFile> Create(const std::string& prefix, FileMode mode,
                                          const std::string& error_path);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  const std::string& TempPath() const { return temp_path_; }

  // Writes all of `bytes`, flushes them to the disk and closes the file. An error of the
  // close itself is ignored.
  base::Status WriteAndClose(std::string_view bytes);

  // Moves the written file to `path`, replacing whatever file is there.
  base::Status ReplaceTo(const std::string& path);

  // Moves the written file to `path` only if no file has that name: false (the file stays
  // pending) when the name is taken. Never replaces or changes an existing file.
  base::Result<bool> MoveToNew(const std::string& path);

 private:
  PendingFile(std::string temp_path, std::string error_path, std::intptr_t handle);
  void Discard();

  std::string temp_path_;
  std::string error_path_;
  std::intptr_t handle_;  // POSIX descriptor or Win32 HANDLE; kNoHandle once closed
  bool moved_ = false;
};

// A log file written as things happen: opened for appending (created when missing, what it held
// stays), every write goes to its end, buffered until Flush. The buffer is this object's own
// and Flush hands all of it to the system in one write, so a writer that flushes only between
// whole records (the message log: once per batch of messages) never shows a reader of the
// file half a record. Error texts name the path. The destructor flushes. Belongs to one thread
// at a time.
class AppendFile final : public base::ByteSink {
 public:
  // `buffered` false: every write goes to the system at once, and a failed write leaves
  // nothing behind in the process to come out with a later one.
  static base::Result<std::unique_ptr<AppendFile>> Open(const std::string& path,
                                                        bool buffered = true);
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() override;

  base::Status WriteBytes(std::string_view bytes) override;
  // Hands what was written so far to the system, in one write, so that a reader of the file
  // sees it. Fails when the system refuses the data (a full disk, a share that went away);
  // what was buffered is dropped then (a log's copy; nothing else depends on it).
  base::Status Flush();
  // Bytes written since the last Flush.
  std::size_t Pending() const { return pending_.size(); }
  // Empties the file (after Flush): the next write starts it anew.
  base::Status Truncate();

 private:
  AppendFile(std::FILE* file, std::string path, bool buffered)
      : file_(file), path_(std::move(path)), buffered_(buffered) {}
  base::Status Write(std::string_view bytes);
  std::FILE* file_;   // unbuffered: one fwrite is one write of the system
  std::string path_;  // named by error texts
  bool buffered_;     // false: WriteBytes goes to the system at once
  std::string pending_;
};

}  // namespace base
