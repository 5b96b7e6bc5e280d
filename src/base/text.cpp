/*
 * Makes control bytes visible and reads them back, and finds the ends of text for trimming, byte
 * by byte and without any locale. Escaping and its reverse must know the same set of escapes, so a
 * change to one needs the other. The trailing space check reuses the leading one on the last two
 * or three bytes.
 */
#include "base/text.hpp"

namespace base {

namespace {

// Takes an unsigned char because a plain char may be signed: a UTF-8 byte such as 0xC3 would then
// be negative and count as below 0x20.
constexpr bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool HasControlBytes(std::string_view text) {
  for (char c : text) {
    if (IsControl(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

std::string EscapeControls(std::string_view text) {
  if (!HasControlBytes(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (IsControl(u)) {
          out += "\\x";
          // High digit first: ESC, 0x1B, gives 1 and then 11, which is "b".
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::optional<std::string> UnescapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x': {
        // Both digits must lie inside the text: in a lone "\x1b" i is 1, so i + 2 is 3, the last
        // index of four bytes.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::string_view WithoutErrorPrefix(std::string_view text) {
  constexpr std::string_view kPrefix = "Error: ";
  // Removes one prefix at most, and the result still points into the caller's text.
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return text;
}

std::size_t LeadingUnicodeSpace(std::string_view s) {
  if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xC2) {
    // After 0xC2 the code point equals the second byte, so it is compared directly.
    const unsigned char b = static_cast<unsigned char>(s[1]);
    if (b == 0x85 || b == 0xA0) return 2;
    return 0;
  }
  if (s.size() >= 3) {
    const unsigned char b0 = static_cast<unsigned char>(s[0]);
    const unsigned char b1 = static_cast<unsigned char>(s[1]);
    const unsigned char b2 = static_cast<unsigned char>(s[2]);
    if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    // Joins 4, 6 and 6 payload bits: E2 80 89 gives 0x2000 + 0 + 9 = 0x2009, a space, so the
    // result is 3.
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    return IsUnicodeSpace(cp) ? 3 : 0;
  }
  return 0;
}

std::size_t TrailingUnicodeSpace(std::string_view s) {
  // The two-byte test cannot match the tail of a longer sequence, since 0xC2 is never a
  // continuation byte.
  if (s.size() >= 2 && LeadingUnicodeSpace(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && LeadingUnicodeSpace(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace base
