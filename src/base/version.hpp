// The program's version: the project's version number, as --version and /status.json say it.
#pragma once

namespace base {

extern const char* const kVersion;

}  // namespace base
