#include "settings/lone_surrogates.hpp"

#include <optional>

namespace settings {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at the start of `s`, if there is one.
std::optional<unsigned> UnicodeEscape(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int h = HexValue(s[i]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return v;
}

}  // namespace

std::string_view MendLoneSurrogates(std::string_view in, std::string& storage) {
  bool in_string = false;
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const std::optional<unsigned> unit = UnicodeEscape(in.substr(i));
    if (!unit) {
      i += 2;  // a two-character escape (or a syntax error the parser reports)
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const std::optional<unsigned> next = UnicodeEscape(in.substr(i + 6));
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        i += 12;  // a pair
        continue;
      }
    } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
      i += 6;
      continue;
    }
    if (storage.empty()) storage.assign(in);
    storage.replace(i + 2, 4, "fffd");
    in = storage;
    i += 6;
  }
  return in;
}

}  // namespace settings
