// The seam inside the file functions (file_io.hpp): what the shared part (file_io.cpp) and the
// platform's part (file_io_posix.cpp or file_io_win32.cpp, one of them in a build) give each
// other. Only those three files include it. Free functions, safe to call from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base::file_io {

// A PendingFile's handle once it is closed.
inline constexpr std::intptr_t kNoHandle = -1;
// A clash of random temporary names is rare; this bounds the retries when something else
// keeps the names taken.
inline constexpr int kTempNameAttempts = 100;

// Shared part.

// The error of a file operation, worded "<operation> <path>: <reason>". `code` is the system's
// number for `reason` (0 when the reason is the program's own).
base::Error FileError(base::ErrorKind kind, const std::string& path, int code,
                      std::string_view reason);
// The error of a C library call that set `code` as errno (the same on every platform).
base::Error ErrnoError(base::ErrorKind kind, const std::string& path, int code);
// A suffix for temporary names that differs between processes and between calls.
std::string UniqueSuffix();

// Platform's part.

std::uint64_t ProcessId();
// Opens `path` for appending, creating it when missing (std::fopen's "ab"); null with errno
// set on failure.
std::FILE* OpenAppending(const std::string& path);
// Empties an open file; 0, or the errno value of the failure.
int TruncateOpen(std::FILE* file);

}  // namespace base::file_io
