// UTF-8 <-> UTF-16 for the wide Win32 calls (Windows builds only). Texts in the program are
// UTF-8 byte strings; invalid sequences become U+FFFD. Stateless and thread-safe.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

namespace base {

std::wstring WidenUtf8(std::string_view utf8);
std::string NarrowToUtf8(std::wstring_view wide);

}  // namespace base

#endif
