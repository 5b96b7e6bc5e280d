#include "base/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace base {
namespace {

TEST(TrimWhiteSpace, AsciiAndUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\v\f\r\n a b \r\n\t", "a b"},
      {"", ""},
      {" \t ", ""},
      {"\xC2\xA0value\xC2\x85", "value"},                            // NO-BREAK SPACE, NEL
      {"\xE3\x80\x80\xE2\x80\xA8 x \xE2\x80\x8A\xE2\x81\x9F", "x"},  // U+3000 U+2028 U+200A U+205F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // ZERO WIDTH SPACE is not white space
      {"\xC2\xA0\xFFx\xC2\xA0", "\xFFx"},  // invalid bytes stay, valid spaces go
      {"\xA0x\xC2", "\xA0x\xC2"},          // broken sequences are not spaces
      {"x\xE3\x80", "x\xE3\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimWhiteSpace(in), want) << in;
}

// HTTP's optional white space is spaces and tabs only: other white space and control bytes
// are part of the value.
TEST(TrimBlanks, SpacesAndTabsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t a b\t ", "a b"},
      {"", ""},
      {" \t\t ", ""},
      {"\r\nx\v", "\r\nx\v"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // NO-BREAK SPACE is not a blank
      {"\tform-data ;", "form-data ;"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimBlanks(in), want) << in;
}

// Only A-Z change, so a header value with UTF-8 in it keeps every other byte.
TEST(AsciiLower, LettersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Disposition", "content-disposition"},
      {"HTTP://LOCALHOST:8080", "http://localhost:8080"},
      {"", ""},
      {"@[`{09", "@[`{09"},                      // the bytes around the letter ranges
      {"\xC3\x80\xC0\xDE", "\xC3\x80\xC0\xDE"},  // Latin-1 or UTF-8 capitals stay
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AsciiLower(in), want) << in;
}

// Control bytes made visible and taken back; text without any stays as it is, backslashes
// and all (and is no escaped text).
TEST(EscapeControls, VisibleAndReversible) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain C:\\path \u2192 \xff", "plain C:\\path \u2192 \xff"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"a\nb\rc\td\\e", "a\\nb\\rc\\td\\\\e"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(EscapeControls(in), want) << in;
    EXPECT_EQ(HasControlBytes(in), in != want);
    if (in != want) EXPECT_EQ(UnescapeControls(want), in) << want;
  }
  for (const char* bad : {"\\", "\\q", "\\x1", "\\xg0"}) {
    EXPECT_EQ(UnescapeControls(bad), std::nullopt) << bad;
  }
}

TEST(WithoutErrorPrefix, OnePrefixOnly) {
  EXPECT_EQ(WithoutErrorPrefix("Error: Authentication failed"), "Authentication failed");
  EXPECT_EQ(WithoutErrorPrefix("Error: Error: x"), "Error: x");
  EXPECT_EQ(WithoutErrorPrefix("dial tcp: refused"), "dial tcp: refused");
  EXPECT_EQ(WithoutErrorPrefix("Error:x"), "Error:x");
}

}  // namespace
}  // namespace base
