// Text helpers shared by the modules: trimming and ASCII case folding of byte strings, control
// bytes made visible.
//
// Pure functions; thread-safe. Each says exactly which bytes it treats as white space or as
// letters, because the protocols differ: HTTP trims blanks, AMI trims all white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// text with the ASCII letters A-Z made lower case; every other byte, including each byte of a
// UTF-8 sequence, is kept. HTTP's names and tokens compare this way, whatever the locale.
std::string AsciiLower(std::string_view text);

// Whether text holds a control byte: below 0x20 (tab and line breaks included), or DEL.
bool HasControlBytes(std::string_view text);

// text with its control bytes made visible, for a place that shows or keeps one line of a
// peer's text (the activity log, the page, /calls.csv): unchanged when it holds none (so
// ordinary text, backslashes included, reads as it came); otherwise every backslash, line
// feed, carriage return and tab as "\\", "\n", "\r", "\t", and every other control byte as
// "\x" and two lower-case hex digits (ESC is "\x1b"). UnescapeControls reverses it.
std::string EscapeControls(std::string_view text);
// The text of an escaped line: the escapes of EscapeControls taken back; nullopt for a
// backslash that starts none of them.
std::optional<std::string> UnescapeControls(std::string_view text);

// text without a leading "Error: ", for a line or a paragraph that says "Error:" itself: an
// error text may begin with it already (a manager interface's refusal begins with its status,
// "Error: Authentication failed"), and the reader must see the prefix once.
std::string_view WithoutErrorPrefix(std::string_view text);

// text without its leading and trailing blanks: spaces and horizontal tabs only (HTTP's
// optional white space). Other control bytes are kept.
std::string_view TrimBlanks(std::string_view text);

// True for space, tab, LF, VT, FF and CR.
constexpr bool IsAsciiSpace(unsigned char c) {
  constexpr std::uint64_t kSpaces = (std::uint64_t{1} << ' ') | (std::uint64_t{1} << '\t') |
                                    (std::uint64_t{1} << '\n') | (std::uint64_t{1} << '\v') |
                                    (std::uint64_t{1} << '\f') | (std::uint64_t{1} << '\r');
  return c <= ' ' && ((kSpaces >> c) & 1) != 0;
}

// True for the white-space code points outside ASCII: NEL, NO-BREAK SPACE and Unicode's space
// separators, line and paragraph separators.
constexpr bool IsUnicodeSpace(std::uint32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the well-formed UTF-8 sequence at the start of s that encodes one of the Unicode
// white-space code points, or 0. Every such code point takes two or three bytes.
std::size_t LeadingUnicodeSpace(std::string_view s);

// Length of the well-formed Unicode white-space sequence that ends s, or 0.
std::size_t TrailingUnicodeSpace(std::string_view s);

// text without its leading and trailing white space: the ASCII white space of IsAsciiSpace
// and, where the text is well-formed UTF-8 there, the code points of IsUnicodeSpace. Bytes
// that are not well-formed UTF-8 are never trimmed.
//
// Inline (and forced so): the AMI parser trims two pieces of every line it reads, and a call
// here costs it measurably. The Unicode checks, needed only at a byte of 0x80 or above, stay
// out of line so the parser's loop stays small.
[[gnu::always_inline]] inline std::string_view TrimWhiteSpace(std::string_view text) {
  // An ASCII byte at an end is white space or not by itself; only a byte of 0x80 and above
  // may belong to a Unicode white-space sequence.
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    const std::size_t n = c < 0x80 ? (IsAsciiSpace(c) ? 1 : 0) : LeadingUnicodeSpace(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.back());
    const std::size_t n = c < 0x80 ? (IsAsciiSpace(c) ? 1 : 0) : TrailingUnicodeSpace(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace base
