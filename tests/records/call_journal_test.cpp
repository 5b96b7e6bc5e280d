// The journal of waiting calls on real files: what a later run reads back after a stop, a
// crash, or a torn last entry.
#include "records/call_journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace records {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using support::ReadAll;
using support::WriteAll;

calls::Call MakeCall(std::string ext, std::string dest, std::int64_t start_ns = 1,
                     base::Nanos duration = 5s) {
  return {std::move(ext), base::WallTime(base::Nanos(start_ns)), duration, std::move(dest)};
}

std::vector<calls::Call> Calls(const JournalContent& content) {
  std::vector<calls::Call> calls;
  for (const JournaledCall& c : content.pending) calls.push_back(c.call);
  return calls;
}

class CallJournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<CallJournal> Open(JournalContent& content) {
    auto opened = CallJournal::Open(path_.string(), content);
    EXPECT_TRUE(opened.has_value()) << opened.error().Text();
    return opened ? std::move(*opened) : nullptr;
  }

  support::TempDir dir_;
  const fs::path path_ = dir_ / "belvoran-calls.journal";
};

TEST_F(CallJournalTest, CallsWithoutDoneComeBackInOrderWithEveryByteOfTheirTexts) {
  // Texts from the exchange may hold blanks, percent signs, commas and control bytes.
  const std::vector<calls::Call> calls = {
      MakeCall("100", "200", 1'481'950'000'123'456'789, 75'900ms),
      MakeCall("1 0%0", "", -5, -1500ms),
      MakeCall("a,b\r\t\x7f\xc3\xa9", "%41 x", 0, 0s),
      MakeCall("300", "400"),
  };
  {
    JournalContent none;
    auto journal = Open(none);
    ASSERT_TRUE(journal);
    EXPECT_THAT(none.pending, IsEmpty());
    for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_TRUE(journal->Add(i + 1, calls[i]));
    ASSERT_TRUE(journal->Done(1));
    ASSERT_TRUE(journal->Done(4));
  }
  JournalContent content;
  auto journal = Open(content);
  EXPECT_THAT(Calls(content), ElementsAre(calls[1], calls[2]));
  EXPECT_EQ(content.last_id, 4u);
  // The reopened journal holds only what is pending; nothing more is read back a third time.
  journal.reset();
  JournalContent again;
  journal = Open(again);
  EXPECT_THAT(Calls(again), ElementsAre(calls[1], calls[2]));
}

TEST_F(CallJournalTest, TheLastPathACallWasMovedToIsKept) {
  {
    JournalContent none;
    auto journal = Open(none);
    ASSERT_TRUE(journal->Add(7, MakeCall("100", "200")));
    ASSERT_TRUE(journal->Moving(7, (dir_ / "20161217 a.txt").string()));
    ASSERT_TRUE(journal->Moving(7, (dir_ / "20161217 b.txt").string()));
  }
  JournalContent content;
  auto journal = Open(content);
  ASSERT_EQ(content.pending.size(), 1u);
  EXPECT_EQ(content.pending[0].id, 7u);
  EXPECT_EQ(content.pending[0].moving_to, (dir_ / "20161217 b.txt").string());
  // Kept through the rewrite too.
  journal.reset();
  JournalContent again;
  journal = Open(again);
  ASSERT_EQ(again.pending.size(), 1u);
  EXPECT_EQ(again.pending[0].moving_to, (dir_ / "20161217 b.txt").string());
}

TEST_F(CallJournalTest, ATornLastEntryIsSkippedAndNeverJoinsTheNextOne) {
  const calls::Call first = MakeCall("100", "200");
  const calls::Call second = MakeCall("101", "201");
  // What a process killed in the middle of its second append leaves.
  const std::string whole = CallEntry(1, first);
  const std::string torn = CallEntry(2, second).substr(0, 9);
  WriteAll(path_, whole + torn);
  {
    JournalContent content;
    auto journal = Open(content);
    EXPECT_THAT(Calls(content), ElementsAre(first));
    EXPECT_EQ(content.last_id, 1u);
    ASSERT_TRUE(journal->Add(2, second));
  }
  JournalContent content;
  auto journal = Open(content);
  EXPECT_THAT(Calls(content), ElementsAre(first, second));
}

TEST_F(CallJournalTest, LinesThatDoNotParseAreSkippedAndKeptBesideTheJournal) {
  const calls::Call call = MakeCall("100", "200");
  const fs::path side = DamagedFileOf(path_.string());
  WriteAll(side, "kept by an earlier run\n");
  // An empty line is what a failed append leaves before the next entry: no damage.
  WriteAll(path_, "garbage\nC x 1 2 a b\nC 3 1 2 a\nM 1\nD\n\nC 4 1 2  b\nX 1\n" +
                      CallEntry(5, call) + "C 6 1 2 a %4\nC 7 1");
  JournalContent content;
  auto journal = Open(content);
  EXPECT_THAT(Calls(content), ElementsAre(call));
  const std::vector<std::string> damaged = {"garbage", "C x 1 2 a b", "C 3 1 2 a", "M 1",
                                            "D",       "C 4 1 2  b",  "X 1",       "C 6 1 2 a %4",
                                            "C 7 1"};
  EXPECT_EQ(content.damaged, damaged);
  EXPECT_EQ(content.damaged_kept_in, side.string());
  EXPECT_FALSE(content.damaged_error.has_value());
  std::string kept = "kept by an earlier run\n";
  for (const std::string& line : damaged) kept += line + "\n";
  EXPECT_EQ(ReadAll(side), kept);
  // Kept there, they leave the journal: the next start finds nothing more to keep.
  EXPECT_EQ(ReadAll(path_), CallEntry(5, call));
}

TEST_F(CallJournalTest, ClearEmptiesTheFileAndLaterEntriesStillCount) {
  JournalContent none;
  auto journal = Open(none);
  ASSERT_TRUE(journal->Add(1, MakeCall("100", "200")));
  ASSERT_TRUE(journal->Done(1));
  ASSERT_TRUE(journal->Clear());
  EXPECT_EQ(ReadAll(path_), "");
  ASSERT_TRUE(journal->Add(2, MakeCall("101", "201")));
  journal.reset();
  JournalContent content;
  journal = Open(content);
  EXPECT_THAT(Calls(content), ElementsAre(MakeCall("101", "201")));
}

// A read-only settings folder: the journal cannot be rewritten (nor a side file made beside it),
// but the file itself may still be appended to.
class ReadOnlyFolderJournalTest : public CallJournalTest {
 protected:
  void SetUp() override {
    if (!support::ReadOnly::Works()) GTEST_SKIP() << "permissions bind no one here (root)";
  }
};

TEST_F(ReadOnlyFolderJournalTest, ItsCallsAreReadAndItIsAppendedToAsItIs) {
  const calls::Call first = MakeCall("100", "200");
  const calls::Call second = MakeCall("101", "201");
  const calls::Call third = MakeCall("102", "202");
  // Without a last line feed: the torn entry is damage, and no side file can keep it.
  const std::string before = CallEntry(1, first) + CallEntry(2, second) + "D 1\nC 3 1";
  WriteAll(path_, before);
  {
    support::ReadOnly folder(dir_.Path());
    JournalContent content;
    auto journal = Open(content);
    ASSERT_TRUE(journal);
    EXPECT_TRUE(content.read);
    EXPECT_THAT(Calls(content), ElementsAre(second));
    EXPECT_THAT(content.damaged, ElementsAre("C 3 1"));
    EXPECT_TRUE(content.damaged_error.has_value());
    EXPECT_EQ(content.damaged_kept_in, "");
    EXPECT_EQ(ReadAll(path_), before);  // nothing cut or replaced
    ASSERT_TRUE(journal->Add(4, third));
    ASSERT_TRUE(journal->Done(2));
    // The damaged line is kept nowhere else: the journal is never emptied.
    ASSERT_TRUE(journal->Clear());
    EXPECT_THAT(ReadAll(path_), ::testing::StartsWith(before));
  }
  JournalContent content;
  auto journal = Open(content);
  EXPECT_THAT(Calls(content), ElementsAre(third));
  EXPECT_EQ(content.last_id, 4u);
  EXPECT_THAT(content.damaged, ElementsAre("C 3 1"));  // now kept beside it
  EXPECT_EQ(ReadAll(DamagedFileOf(path_.string())), "C 3 1\n");
}

#ifndef _WIN32
TEST_F(CallJournalTest, AJournalThatCannotBeCreatedFails) {
  JournalContent content;
  auto opened = CallJournal::Open((dir_ / "missing" / "belvoran-calls.journal").string(), content);
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().Text(), ::testing::HasSubstr("missing"));
}
#endif

}  // namespace
}  // namespace records
