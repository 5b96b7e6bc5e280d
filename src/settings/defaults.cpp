#include "settings/defaults.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include "base/file_io.hpp"
#endif

namespace settings {

std::optional<std::string> ProcessEnvironment(const char* name) {
#ifdef _WIN32
  // The wide environment: the narrow one holds the ANSI code page, which loses characters.
  const std::wstring wide_name = base::WidenUtf8(name);
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  // The value may change between the two calls; take what the second call reports.
  size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (size >= value.size()) return std::nullopt;
  value.resize(size);
  return base::NarrowToUtf8(value);
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

Defaults PlatformDefaults() {
#ifdef _WIN32
  return WindowsDefaults(&ProcessEnvironment);
#else
  return PosixDefaults(&ProcessEnvironment);
#endif
}

std::string JoinPath(const std::string& folder, const std::string& name, char separator) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path += folder;
  path += separator;
  path += name;
  return path;
}

}  // namespace settings
