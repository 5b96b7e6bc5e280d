/*
 * Turns text into blank-free fields and back, and cuts a line into fields; split a line before
 * decoding, since decoding brings blanks back.
 */
#include "records/field_text.hpp"

namespace records {
namespace {

bool NeedsEscape(unsigned char c) { return c <= 0x20 || c == '%' || c == 0x7f; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string EncodeField(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // A blank (0x20) becomes "%20" and '%' itself "%25"; bytes from 0x80 up pass unchanged.
    if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> DecodeField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%4" has size 2, so at i = 0 the test 2 >= 2 refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t blank = line.find(' ', begin);
    // For the last field `blank` is npos, and substr clamps the huge count to the rest of the
    // line; an empty line gives one empty field.
    fields.push_back(line.substr(begin, blank - begin));
    if (blank == std::string_view::npos) return fields;
    begin = blank + 1;
  }
}

}  // namespace records
