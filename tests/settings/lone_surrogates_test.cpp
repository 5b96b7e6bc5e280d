/*
 * Checks that MendLoneSurrogates replaces unpaired surrogate escapes inside JSON strings and
 * leaves all other text as it was. The caller supplies the storage for a changed text, and the
 * result is a view, so both the input and the storage must outlive it.
 */
#include "settings/lone_surrogates.hpp"

#include <gtest/gtest.h>

#include <string>

namespace settings {
namespace {

struct MendCase {
  const char* name;
  std::string in;
  std::string out;
};

class MendTest : public ::testing::TestWithParam<MendCase> {};

TEST_P(MendTest, RewritesLoneSurrogatesInStringsOnly) {
  std::string storage;
  const std::string_view mended = MendLoneSurrogates(GetParam().in, storage);
  EXPECT_EQ(mended, GetParam().out) << GetParam().name;
  EXPECT_EQ(mended.size(), GetParam().in.size()) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MendTest,
    ::testing::Values(
        MendCase{"nothing to mend", R"({"a":"b\n\u0041"})", R"({"a":"b\n\u0041"})"},
        MendCase{"a pair is kept", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
        MendCase{"lone high", R"(["a\ud800b"])", R"(["a\ufffdb"])"},
        MendCase{"lone low", R"(["\udc00"])", R"(["\ufffd"])"},
        MendCase{"upper-case hex", R"(["\uDBFF\u0041"])", R"(["\ufffd\u0041"])"},
        MendCase{"high then high", R"(["\ud800\ud800\udc00"])", R"(["\ufffd\ud800\udc00"])"},
        MendCase{"low before high", R"(["\udc00\ud800"])", R"(["\ufffd\ufffd"])"},
        MendCase{"in a key too", R"({"\ud800":1})", R"({"\ufffd":1})"},
        MendCase{"escaped backslash is no escape", R"(["\\ud800"])", R"(["\\ud800"])"},
        MendCase{"outside strings", R"(\ud800 "x")", R"(\ud800 "x")"},
        MendCase{"escaped quote keeps the string open", R"(["\"\ud800"])", R"(["\"\ufffd"])"},
        MendCase{"cut short", R"(["\ud80)", R"(["\ud80)"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(MendTest, ReturnsTheInputItselfWhenNothingChanges) {
  const std::string in = R"({"Login":"a"})";
  std::string storage;
  // Equal data pointers prove that no copy was made.
  EXPECT_EQ(MendLoneSurrogates(in, storage).data(), in.data());
  EXPECT_TRUE(storage.empty());
}

}  // namespace
}  // namespace settings
