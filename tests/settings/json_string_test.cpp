#include "settings/json_string.hpp"

#include <gtest/gtest.h>

#include <string>

namespace settings {
namespace {

// The JSON string form itself is tested through the settings file (config_test.cpp, which
// writes every kind of escape and reads it back); here the pieces the activity log shares.

TEST(BackslashEscapeTest, EscapesTheFourCharactersAndUndoesThem) {
  const struct {
    char c;
    std::string_view escape;
  } kCases[] = {{'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
  for (const auto& [c, escape] : kCases) {
    EXPECT_EQ(BackslashEscape(c), escape) << int(c);
    ASSERT_EQ(escape.size(), 2u);
    EXPECT_EQ(BackslashUnescape(escape[1]), c) << escape;
  }
}

TEST(BackslashEscapeTest, LeavesOtherCharactersAlone) {
  for (char c : {'"', 'a', '\0', '\b', '\f', '/', '<', '\x7f', '\xE2'}) {
    EXPECT_EQ(BackslashEscape(c), "") << int(c);
  }
  for (char letter : {'"', '/', 'b', 'f', 'u', 'N', 'x', '\0'}) {
    EXPECT_EQ(BackslashUnescape(letter), std::nullopt) << int(letter);
  }
}

TEST(AppendJsonStringTest, AppendsAQuotedString) {
  std::string out = "x:";
  AppendJsonString(out, "a\"b\\c\n<\x01\xE2\x80\xA8\xFF");
  EXPECT_EQ(out, R"(x:"a\"b\\c\n\u003c\u0001\u2028\ufffd")");
  out.clear();
  AppendJsonString(out, "");
  EXPECT_EQ(out, "\"\"");
}

}  // namespace
}  // namespace settings
