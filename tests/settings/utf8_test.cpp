/*
 * Checks UTF-8 validation at two levels: Utf8SequenceLength measures the sequence at the start of
 * some bytes, and SanitizeUtf8 cleans a whole string by putting U+FFFD in place of bad bytes. A
 * length of 0 means that no valid sequence starts there, which covers empty input as well as
 * malformed bytes.
 */
#include "settings/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace settings {
namespace {

struct LengthCase {
  const char* name;
  std::string bytes;
  std::size_t length;
};

class Utf8LengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Utf8LengthTest, MeasuresTheFirstSequence) {
  EXPECT_EQ(Utf8SequenceLength(GetParam().bytes), GetParam().length) << GetParam().name;
}

// The cases sit on both sides of each limit. C1 BF, E0 9F BF and F0 8F BF BF would spell U+007F,
// U+07FF and U+FFFF in more bytes than needed, so they are refused; F4 90 80 80 would be U+110000,
// one past the last code point. NUL is built by count because a plain literal would end at it, and
// it measures 1, not 0.
INSTANTIATE_TEST_SUITE_P(Sequences, Utf8LengthTest,
                         ::testing::Values(LengthCase{"empty", "", 0}, LengthCase{"ASCII", "ab", 1},
                                           LengthCase{"NUL", std::string(1, '\0'), 1},
                                           LengthCase{"two bytes", "\xC3\xBC!", 2},
                                           LengthCase{"smallest two-byte lead", "\xC2\x80", 2},
                                           LengthCase{"overlong two-byte", "\xC1\xBF", 0},
                                           LengthCase{"three bytes", "\xE2\x82\xAC", 3},
                                           LengthCase{"overlong three-byte", "\xE0\x9F\xBF", 0},
                                           LengthCase{"smallest three-byte", "\xE0\xA0\x80", 3},
                                           LengthCase{"last before surrogates", "\xED\x9F\xBF", 3},
                                           LengthCase{"surrogate", "\xED\xA0\x80", 0},
                                           LengthCase{"four bytes", "\xF0\x9F\x98\x80", 4},
                                           LengthCase{"overlong four-byte", "\xF0\x8F\xBF\xBF", 0},
                                           LengthCase{"U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
                                           LengthCase{"past U+10FFFF", "\xF4\x90\x80\x80", 0},
                                           LengthCase{"lead past F4", "\xF5\x80\x80\x80", 0},
                                           LengthCase{"stray continuation", "\x80", 0},
                                           LengthCase{"cut short", "\xE2\x82", 0},
                                           LengthCase{"bad third byte", "\xE2\x82x", 0}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(SanitizeUtf8Test, ReplacesEachBadByteAndKeepsTheRest) {
  const std::string fffd = std::string(kReplacementChar);
  EXPECT_EQ(SanitizeUtf8(""), "");
  EXPECT_EQ(SanitizeUtf8("B\xC3\xBCro \xF0\x9F\x98\x80"), "B\xC3\xBCro \xF0\x9F\x98\x80");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  EXPECT_EQ(SanitizeUtf8("a\xFF"
                         "b"),
            "a" + fffd + "b");
  // A sequence cut short: each of its bytes is replaced, the next character is kept.
  EXPECT_EQ(SanitizeUtf8("\xE2\x82"
                         "x"),
            fffd + fffd + "x");
  // An encoded surrogate is refused as a whole, so its three bytes give three replacements.
  EXPECT_EQ(SanitizeUtf8("\xED\xA0\x80"), fffd + fffd + fffd);
  // The replacement character is itself valid UTF-8, so text that was already cleaned does not
  // change again.
  EXPECT_EQ(SanitizeUtf8(fffd), fffd);
}

}  // namespace
}  // namespace settings
