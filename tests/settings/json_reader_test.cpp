/*
 * Checks how ReadJsonObject turns the bytes of a settings file into a flat list of top-level
 * members, or into an error whose text explains the failure. Successful reads are compared through
 * Shown, which writes each member as one short string so that kind, order and content are checked
 * together. The result is tested before it is dereferenced, because a failed read holds no
 * members.
 */
#include "settings/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace settings {
namespace {

using Kind = JsonMember::Kind;

// "key=text" for a string, "key?true" for a yes/no, "key#" for a number, "key~" for null,
// "key{}" and "key[]" for an object and an array.
std::vector<std::string> Shown(const std::vector<JsonMember>& members) {
  std::vector<std::string> out;
  for (const JsonMember& m : members) {
    // Each kind needs its own case: a member of a kind not handled here would silently drop out of
    // the list. Numbers show only their key, so their values are not compared.
    switch (m.kind) {
      case Kind::kString:
        out.push_back(m.key + "=" + m.text);
        break;
      case Kind::kBool:
        out.push_back(m.key + (m.flag ? "?true" : "?false"));
        break;
      case Kind::kNumber:
        out.push_back(m.key + "#");
        break;
      case Kind::kNull:
        out.push_back(m.key + "~");
        break;
      case Kind::kObject:
        out.push_back(m.key + "{}");
        break;
      case Kind::kArray:
        out.push_back(m.key + "[]");
        break;
    }
  }
  return out;
}

TEST(ReadJsonObjectTest, GivesTopLevelMembersInOrder) {
  // The key "a" appears twice and both entries are kept. The members inside "o" and "r" are not
  // reported, only the containers are, and text after the closing brace does no harm.
  const auto members = ReadJsonObject(
      R"( {"a":"x","b":true,"c":5038,"a":"y","n":null,"o":{"a":"in"},"r":["in",1],"d":false,)"
      R"("e":-1.5e3} trailing)");
  ASSERT_TRUE(members);
  EXPECT_EQ(Shown(*members), (std::vector<std::string>{"a=x", "b?true", "c#", "a=y", "n~", "o{}",
                                                       "r[]", "d?false", "e#"}));
}

TEST(ReadJsonObjectTest, DecodesEscapesAndCleansUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const auto members =
      ReadJsonObject("{\"\\u004b\\u00e9y\":\"\\ud83d\\ude00\\ud800\",\"k\xFF\":\"v\xC3\"}");
  ASSERT_TRUE(members);
  EXPECT_EQ(Shown(*members), (std::vector<std::string>{"K\xC3\xA9y=\xF0\x9F\x98\x80" + fffd,
                                                       "k" + fffd + "=v" + fffd}));
}

TEST(ReadJsonObjectTest, LongStringsAndKeysArriveWhole) {
  // Longer than the parser's internal buffers: the parts are joined.
  const std::string key(5000, 'k'), value(70000, 'v');
  const auto members = ReadJsonObject("{\"" + key + "\":\"" + value + "\"}");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].key, key);
  EXPECT_EQ((*members)[0].text, value);
}

TEST(ReadJsonObjectTest, EmptyObjectHasNoMembers) {
  const auto members = ReadJsonObject("{}");
  // An empty object is a success with an empty list, distinct from the error that empty input
  // gives.
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
}

TEST(ReadJsonObjectTest, FailsUnlessTheBytesBeginWithOneWellFormedObject) {
  for (const std::string& bad : std::initializer_list<std::string>{
           "", " ", "[]", R"(["a"])", R"("a")", "5", "null", R"({"a":"b")", R"({"a":"b",})",
           "{\"a\":\"b\tc\"}", "\xEF\xBB\xBF{}", "x{}", std::string(1001, '{')}) {
    EXPECT_FALSE(ReadJsonObject(bad)) << bad;
  }
  // Why, in the settings file's words; the parser's own reason and where it stopped.
  EXPECT_EQ(ReadJsonObject(" \r\n").error().Text(), "the file is empty");
  EXPECT_EQ(ReadJsonObject("\xEF\xBB\xBF{}").error().Text(),
            "the file begins with a byte-order mark");
  EXPECT_EQ(ReadJsonObject("null").error().Text(), "the file holds null, not an object");
  // Positions count from 1: the closing brace after the trailing comma is the tenth byte.
  EXPECT_EQ(ReadJsonObject(R"({"a":"b",})").error().Text(),
            "the file is not well-formed JSON (syntax error at byte 10)");
  // Nesting up to the limit is read.
  EXPECT_TRUE(ReadJsonObject("{\"x\":" + std::string(998, '[') + std::string(998, ']') + "}"));
}

}  // namespace
}  // namespace settings
