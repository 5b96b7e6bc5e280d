#include "base/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
