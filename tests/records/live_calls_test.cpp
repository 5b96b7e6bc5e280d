// The file of calls in progress on real files: what a later run reads back, whatever the texts
// hold, and what it makes of a file it cannot use.
#include "records/live_calls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace records {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

calls::LiveCall Conversation(std::string caller, std::string other, std::int64_t start_ns) {
  calls::LiveCall call;
  call.start = base::WallTime(base::Nanos(start_ns));
  call.caller = std::move(caller);
  call.other = std::move(other);
  // A phone, the two halves of a Local channel, and the phone it rang.
  call.path = {{"1700000000.1", "100", "100", false, true, "bridge-a"},
               {"1700000000.2", "", "", true, false, ""},
               {"1700000000.3", "<unknown>", "", true, false, "bridge b"},
               {"1700000000.4", "201", "201", false, true, ""}};
  return call;
}

TEST(LiveCalls, ReadsBackWhatWasWrittenWhateverTheTextsHold) {
  KeptCalls kept;
  kept.exchange = "192.0.2.7:5038";
  kept.calls.push_back(Conversation("100", "201", 1'797'526'989'724'140'000));
  // Blanks, percent signs, control bytes and non-ASCII bytes in numbers survive.
  kept.calls.push_back(Conversation("+49 30 %1\x1b", "caf\xc3\xa9", 0));
  base::Result<KeptCalls> read = ParseLiveCalls(FormatLiveCalls(kept));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->exchange, kept.exchange);
  EXPECT_EQ(read->calls, kept.calls);
}

TEST(LiveCalls, ADamagedConversationIsLeftOutAndTheOthersRead) {
  KeptCalls kept;
  kept.exchange = "pbx:5038";
  kept.calls = {Conversation("100", "201", 5), Conversation("101", "202", 6)};
  std::string text = FormatLiveCalls(kept);
  const std::size_t first = text.find("\nL ");
  text.replace(text.find(" 4\n", first), 3, " x\n");  // its count of channels unreadable
  base::Result<KeptCalls> read = ParseLiveCalls(text);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_THAT(read->calls, ElementsAre(kept.calls[1]));
}

TEST(LiveCalls, AFileThatIsNoneOrBreaksOffIsAnError) {
  const std::string whole = FormatLiveCalls({"pbx:5038", {Conversation("100", "201", 5)}});
  for (const std::string& text : {std::string("[1,2]"), whole.substr(0, whole.size() - 3)}) {
    EXPECT_FALSE(ParseLiveCalls(text)) << text;
  }
}

TEST(LiveCallsFile, KeepsTheNewestSnapshotAcrossARestart) {
  support::TempDir dir;
  const std::string path = (dir / "belvoran-calls.journal.live").string();
  {
    LiveCallsFile file(path);
    base::Result<KeptCalls> none = file.Read();  // a first start: no file
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_THAT(none->calls, IsEmpty());
    for (int i = 0; i < 50; ++i) {
      file.Post({"pbx:5038", {Conversation("100", std::to_string(200 + i), i)}});
    }
  }  // the program ends: what was posted last is written
  LiveCallsFile again(path);
  base::Result<KeptCalls> read = again.Read();
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_THAT(read->calls, ElementsAre(Conversation("100", "249", 49)));
  // Nothing but the file itself is left in the folder.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    ++files;
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace records
