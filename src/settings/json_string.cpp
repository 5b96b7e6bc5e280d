/*
 * Turns text into escapes that keep it within one line or one JSON string. BackslashEscape and
 * BackslashUnescape are inverse tables over the same four characters, so an escape added to one
 * needs its counterpart in the other. AppendJsonString consults the first table for ASCII and asks
 * Utf8SequenceLength about the rest.
 */
#include "settings/json_string.hpp"

#include "settings/utf8.hpp"

namespace settings {

std::string_view BackslashEscape(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

std::optional<char> BackslashUnescape(char letter) {
  switch (letter) {
    case '\\':
      return '\\';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

// The writer is ours rather than a library's: its escaping is specific to the settings file.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      // The quote is tested here rather than in BackslashEscape, whose table also serves the
      // activity log, where quotes stay as they are.
      if (c == '"') {
        out += "\\\"";
      } else if (const std::string_view escape = BackslashEscape(text.front()); !escape.empty()) {
        out += escape;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      text.remove_prefix(1);
      continue;
    }
    const std::size_t n = Utf8SequenceLength(text);
    if (n == 0) {
      out += "\\ufffd";
      // Dropping a single byte lets the next one start a sequence of its own.
      text.remove_prefix(1);
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[1]) == 0x80 &&
        (static_cast<unsigned char>(text[2]) & 0xFE) == 0xA8) {
      out += "\\u202";
      out += static_cast<unsigned char>(text[2]) == 0xA8 ? '8' : '9';
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  out += '"';
}

}  // namespace settings
