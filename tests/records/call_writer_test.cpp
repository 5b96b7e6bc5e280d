// The call-file writer on real folders and files, with its pace and retry delays in
// milliseconds: every call reaches its folder exactly once, through faults, stops and crashes.
#include "records/call_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records/call_journal.hpp"
#include "records/call_record.hpp"
#include "support/capturing_console.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace records {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr base::Nanos kWait = 10s;  // upper bound of every wait; never reached when all is well
constexpr base::Nanos kNever = 1h;

using support::ReadAll;
using support::WriteAll;

using support::Eventually;

// Record file contents of a folder, by name (temporary files and the journal excluded).
std::map<std::string, std::string> Records(const fs::path& folder) {
  std::map<std::string, std::string> records;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".txt") records[e.path().filename().string()] = ReadAll(e.path());
  }
  return records;
}

// How many records of the folder name `dest` as the other party.
int CountDest(const fs::path& folder, const std::string& dest) {
  int n = 0;
  for (const auto& [name, line] : Records(folder)) {
    if (line.find("," + dest + ",") != std::string::npos) ++n;
  }
  return n;
}

calls::Call MakeCall(int i) {
  return {"100", base::WallTime(std::chrono::sys_days(std::chrono::year{2016} / 3 / 5) + 9h), 5s,
          std::to_string(200 + i)};
}

class CallWriterTest : public ::testing::Test {
 protected:
  CallWriterOptions Options() {
    CallWriterOptions o;
    o.journal_file = journal_.string();
    o.folder = [this] {
      std::lock_guard lock(mu_);
      attempts_.push_back(base::SteadyClock::now());
      return folder_.string();
    };
    // Every file a second later: names never collide.
    o.clock = [this] {
      return base::WallTime(std::chrono::sys_days(std::chrono::year{2016} / 3 / 5)) +
             std::chrono::seconds(tick_++);
    };
    o.pause = 1ms;
    o.first_retry = 1ms;
    o.max_retry = 4ms;
    o.console = &console_;
    o.on_error = [this](const base::Error& e) {
      std::lock_guard lock(mu_);
      errors_.push_back(e.Text());
    };
    o.on_written_again = [this](const base::Error& e) {
      std::lock_guard lock(mu_);
      cleared_.push_back(e.Text());
    };
    return o;
  }

  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::vector<std::string> Cleared() {
    std::lock_guard lock(mu_);
    return cleared_;
  }
  std::size_t Attempts() {
    std::lock_guard lock(mu_);
    return attempts_.size();
  }

  support::TempDir dir_;
  const fs::path journal_ = dir_ / "belvoran-calls.journal";
  fs::path folder_ = dir_ / "calls";
  support::CapturingConsole console_;
  std::atomic<int> tick_{0};
  std::mutex mu_;
  std::vector<base::Deadline> attempts_;  // guarded by mu_: when each write was tried
  std::vector<std::string> errors_;       // guarded by mu_
  std::vector<std::string> cleared_;      // guarded by mu_
};

TEST_F(CallWriterTest, WritesEveryCallOnceCreatingTheFolderAndItsParents) {
  folder_ = dir_ / "share" / "office" / "calls";
  CallWriter writer(Options());
  for (int i = 0; i < 5; ++i) writer.Add(MakeCall(i));
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 5; }));
  const auto records = Records(folder_);
  ASSERT_EQ(records.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(CountDest(folder_, std::to_string(200 + i)), 1);
  EXPECT_EQ(records.begin()->second, FormatCallLine(MakeCall(0)));
  EXPECT_EQ(writer.Waiting(), 0u);
  EXPECT_EQ(ReadAll(journal_), "");  // nothing pending: the journal was emptied
  EXPECT_EQ(console_.Text(), "");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(CallWriterTest, AFailingFolderKeepsTheCallsReportsEachErrorOnceAndRecovers) {
  WriteAll(folder_, "a file where the folder should be");
  CallWriter writer(Options());
  for (int i = 0; i < 3; ++i) writer.Add(MakeCall(i));
  // Many retries of the same error: said once.
  ASSERT_TRUE(Eventually([&] { return Attempts() >= 6; }));
  EXPECT_EQ(console_.Count("Error Writing Call: "), 1);
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_THAT(console_.Text(), HasSubstr("Error Writing Call: " + Errors()[0] + "\n"));
  EXPECT_THAT(Errors()[0], HasSubstr(folder_.string()));

  // Another error is said again: the folder moves inside the file.
  const fs::path file = folder_;
  {
    std::lock_guard lock(mu_);
    folder_ = file / "inside";
  }
  const std::size_t seen = Attempts();
  ASSERT_TRUE(Eventually([&] { return Attempts() >= seen + 3; }));
  EXPECT_EQ(console_.Count("Error Writing Call: "), 2);
  ASSERT_EQ(Errors().size(), 2u);
  EXPECT_NE(Errors()[0], Errors()[1]);
  EXPECT_EQ(writer.Written(), 0u);
  EXPECT_EQ(writer.Waiting(), 3u);

  // The file makes way: the folder is made, every call is written, once, and the recovery is
  // said once.
  fs::remove(file);
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 3; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CountDest(folder_, std::to_string(200 + i)), 1);
  EXPECT_EQ(console_.Count("Calls written again\n"), 1);
  EXPECT_THAT(Cleared(), ::testing::ElementsAre(Errors()[1]));
  EXPECT_EQ(console_.Count("Error Writing Call: "), 2);
}

TEST_F(CallWriterTest, TheSameFaultForAnotherReasonIsSaidAgain) {
  // Both faults are the opening of the record in the same folder; only the reason differs.
  WriteAll(folder_, "a file where the folder should be");
  CallWriter writer(Options());
  writer.Add(MakeCall(0));
  ASSERT_TRUE(Eventually([&] { return Attempts() >= 3; }));
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_THAT(Errors()[0], HasSubstr("open " + folder_.string()));

  // A link to nowhere takes the file's place at once: the folder counts as there, and the open
  // finds nothing.
  std::error_code ec;
  fs::create_directory_symlink(dir_ / "nowhere", dir_ / "link", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::rename(dir_ / "link", folder_);
  const std::size_t seen = Attempts();
  ASSERT_TRUE(Eventually([&] { return Attempts() >= seen + 3; }));
  ASSERT_EQ(Errors().size(), 2u);
  EXPECT_THAT(Errors()[1], HasSubstr("open " + folder_.string()));
  EXPECT_NE(Errors()[0], Errors()[1]);
  EXPECT_EQ(console_.Count("Error Writing Call: "), 2);

  fs::create_directory(dir_ / "nowhere");
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 1; }));
  EXPECT_EQ(CountDest(dir_ / "nowhere", "200"), 1);
  EXPECT_THAT(Cleared(), ::testing::ElementsAre(Errors()[1]));
}

TEST_F(CallWriterTest, RetryDelaysDoubleUpToTheLimit) {
  WriteAll(folder_, "not a folder");
  CallWriterOptions o = Options();
  o.first_retry = 4ms;
  o.max_retry = 32ms;
  CallWriter writer(o);
  writer.Add(MakeCall(0));
  ASSERT_TRUE(Eventually([&] { return Attempts() >= 8; }));
  std::vector<base::Deadline> at;
  {
    std::lock_guard lock(mu_);
    at = attempts_;
  }
  // The writer waits at least the delay between two tries: 4, 8, 16, 32, then 32 again.
  const std::vector<base::Nanos> least = {4ms, 8ms, 16ms, 32ms, 32ms, 32ms, 32ms};
  for (std::size_t i = 0; i < least.size(); ++i) {
    EXPECT_GE(at[i + 1] - at[i], least[i]) << "between tries " << i << " and " << i + 1;
  }
}

TEST_F(CallWriterTest, AddNeverWaitsForTheFilesAndTheBacklogIsWrittenInOrder) {
  WriteAll(folder_, "not a folder");
  CallWriterOptions o = Options();
  o.first_retry = kNever;  // the first failure holds the writer for good
  auto writer = std::make_unique<CallWriter>(o);
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) writer->Add(MakeCall(i));
  EXPECT_EQ(writer->Waiting(), static_cast<std::size_t>(kCalls));

  // Stopped with everything waiting; the next writer, on a working folder, writes it all.
  EXPECT_TRUE(writer->Stop(kWait));
  writer.reset();
  fs::remove(folder_);
  tick_ = 0;
  CallWriter next(Options());
  ASSERT_TRUE(Eventually([&] { return next.Written() == kCalls; }));
  const auto records = Records(folder_);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kCalls));
  int i = 0;
  for (const auto& [name, line] : records) {  // names in time order are the calls in order
    EXPECT_THAT(line, HasSubstr(",100," + std::to_string(200 + i) + ",")) << name;
    ++i;
  }
}

TEST_F(CallWriterTest, StopFinishesTheFileInHandAndLeavesTheRestForTheNextStart) {
  CallWriterOptions o = Options();
  o.pause = kNever;  // one file, then the writer waits out its pace
  {
    CallWriter writer(o);
    for (int i = 0; i < 4; ++i) writer.Add(MakeCall(i));
    ASSERT_TRUE(Eventually([&] { return writer.Written() == 1; }));
    EXPECT_TRUE(writer.Stop(kWait));
    writer.Add(MakeCall(4));  // after the stop: journaled all the same
    EXPECT_EQ(writer.Waiting(), 4u);
  }
  CallWriter next(Options());
  ASSERT_TRUE(Eventually([&] { return next.Written() == 4; }));
  EXPECT_EQ(Records(folder_).size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(CountDest(folder_, std::to_string(200 + i)), 1);
}

TEST_F(CallWriterTest, AfterACrashBetweenTheMoveAndItsRecordEveryCallIsWrittenOnce) {
  fs::create_directory(folder_);
  const calls::Call moved = MakeCall(0);       // its file was moved, "done" never came
  const calls::Call not_moved = MakeCall(1);   // crashed before its move
  const calls::Call name_taken = MakeCall(2);  // its name holds someone else's record
  const fs::path moved_path = folder_ / "20160305090000.txt";
  const fs::path free_path = folder_ / "20160305090001.txt";
  const fs::path taken_path = folder_ / "20160305090002.txt";
  WriteAll(moved_path, FormatCallLine(moved));
  WriteAll(taken_path, FormatCallLine(MakeCall(9)));
  {
    JournalContent none;
    auto journal = CallJournal::Open(journal_.string(), none);
    ASSERT_TRUE(journal.has_value());
    ASSERT_TRUE((*journal)->Add(1, moved));
    ASSERT_TRUE((*journal)->Moving(1, moved_path.string()));
    ASSERT_TRUE((*journal)->Add(2, not_moved));
    ASSERT_TRUE((*journal)->Moving(2, free_path.string()));
    ASSERT_TRUE((*journal)->Add(3, name_taken));
    ASSERT_TRUE((*journal)->Moving(3, taken_path.string()));
  }
  tick_ = 100;
  CallWriter writer(Options());
  EXPECT_EQ(writer.Waiting() + writer.Written(), 2u);
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 2; }));
  for (int i : {0, 1, 2, 9}) EXPECT_EQ(CountDest(folder_, std::to_string(200 + i)), 1) << i;
  EXPECT_EQ(Records(folder_).size(), 4u);
}

// The calls no journal holds (its place is taken by a folder, so it cannot even be read) would
// be lost at the end of the process: the stop writes them first, at the usual pace.
TEST_F(CallWriterTest, AtTheStopTheCallsNoJournalHoldsAreWrittenFirst) {
  fs::create_directory(journal_);
  CallWriterOptions o = Options();
  o.pause = 100ms;  // a burst waits: most of it is still queued when the stop comes
  constexpr int kCalls = 6;
  {
    CallWriter writer(o);
    for (int i = 0; i < kCalls; ++i) writer.Add(MakeCall(i));
    EXPECT_TRUE(writer.Stop(kWait));
    EXPECT_EQ(writer.Waiting(), 0u);
    EXPECT_EQ(writer.Written(), static_cast<std::size_t>(kCalls));
  }
  EXPECT_EQ(Records(folder_).size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(CountDest(folder_, std::to_string(200 + i)), 1) << i;
  EXPECT_THAT(console_.Text(), Not(HasSubstr("Calls lost at the stop")));
  EXPECT_TRUE(fs::is_directory(journal_));
}

// What cannot be written before the stop's time is up is said, with its count: nothing else
// will ever write those calls.
TEST_F(CallWriterTest, TheCallsTheStopCouldNotWriteAreCountedAndSaid) {
  fs::create_directory(journal_);
  WriteAll(folder_, "a file where the folder should be");
  CallWriter writer(Options());
  for (int i = 0; i < 3; ++i) writer.Add(MakeCall(i));
  ASSERT_TRUE(console_.WaitFor("Error Writing Call: ", kWait));
  // Tries begin for 50 ms; the one in hand then finishes (a slow disk may take longer).
  EXPECT_TRUE(writer.Stop(kWait, 50ms));
  EXPECT_EQ(writer.Written(), 0u);
  EXPECT_THAT(console_.Text(), HasSubstr("Stopping: writing 3 calls that no journal holds\n"));
  EXPECT_THAT(console_.Text(), HasSubstr("Calls lost at the stop: 3 (no record file, and no "
                                         "journal holds them)\n"));
}

// A folder that failed long enough for the retries to grow long is tried again at the stop
// after no more than the pace: it may have come back meanwhile.
TEST_F(CallWriterTest, TheStopTriesAFailedFolderAgainWithoutWaitingOutItsRetry) {
  fs::create_directory(journal_);
  WriteAll(folder_, "a file where the folder should be");
  CallWriterOptions o = Options();
  o.first_retry = kNever;
  CallWriter writer(o);
  writer.Add(MakeCall(0));
  ASSERT_TRUE(console_.WaitFor("Error Writing Call: ", kWait));
  fs::remove(folder_);
  EXPECT_TRUE(writer.Stop(kWait));
  EXPECT_EQ(writer.Written(), 1u);
  EXPECT_EQ(CountDest(folder_, "200"), 1);
  EXPECT_THAT(console_.Text(), Not(HasSubstr("Calls lost at the stop")));
}

// A journal that stops taking entries halfway: at the stop, only the calls it lacks are
// written; those it holds are left to the next start, which writes each of them once.
TEST_F(CallWriterTest, TheStopWritesOnlyTheCallsTheJournalLacks) {
#ifdef _WIN32
  GTEST_SKIP() << "the journal's failure is simulated with a POSIX file size limit";
#else
  WriteAll(folder_, "a file where the folder should be");  // every call waits meanwhile
  {
    CallWriter writer(Options());
    writer.Add(MakeCall(0));
    writer.Add(MakeCall(1));
    {
      // The journal is full: the next calls are kept in memory only.
      support::FileSizeLimit full(fs::file_size(journal_));
      writer.Add(MakeCall(2));
      writer.Add(MakeCall(3));
      ASSERT_TRUE(writer.JournalError().has_value());
      auto stop = std::async(std::launch::async, [&] { return writer.Stop(kWait); });
      ASSERT_TRUE(console_.WaitFor("Stopping: writing 2 calls that no journal holds\n", kWait));
      fs::remove(folder_);  // the stop can write them now
      EXPECT_TRUE(stop.get());
    }
    EXPECT_EQ(writer.Written(), 2u);
  }
  EXPECT_EQ(Records(folder_).size(), 2u);
  for (int i : {2, 3}) EXPECT_EQ(CountDest(folder_, std::to_string(200 + i)), 1) << i;
  EXPECT_THAT(console_.Text(), Not(HasSubstr("Calls lost at the stop")));
  EXPECT_EQ(ParseJournal(ReadAll(journal_)).pending.size(), 2u);

  CallWriter next(Options());
  ASSERT_TRUE(Eventually([&] { return next.Written() == 2; }));
  EXPECT_EQ(Records(folder_).size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(CountDest(folder_, std::to_string(200 + i)), 1) << i;
#endif
}

// A power cut can take the journal's last entries with it, or end it inside its last "moved"
// entry, while the record file it was about stands in the calls folder: the journal cannot
// say whether the call was moved. The calls folder can: a record whose exact line is there,
// named at or after its answer, is not written a second time.
struct CutJournal {
  const char* name;
  std::string journal;                       // what the cut left of the journal
  std::map<std::string, std::string> files;  // record files in the calls folder: name, content
  int written;                               // records the next start writes
};

void PrintTo(const CutJournal& c, std::ostream* os) { *os << c.name; }

class PowerCutTest : public CallWriterTest, public ::testing::WithParamInterface<CutJournal> {};

TEST_P(PowerCutTest, ARecordAlreadyInTheCallsFolderIsNotWrittenTwice) {
  const CutJournal& c = GetParam();
  fs::create_directory(folder_);
  WriteAll(journal_, c.journal);
  for (const auto& [name, content] : c.files) WriteAll(folder_ / name, content);
  tick_ = 100;
  {
    CallWriter writer(Options());
    ASSERT_TRUE(Eventually([&] { return writer.Waiting() == 0; }));
    EXPECT_EQ(writer.Written(), static_cast<std::uint64_t>(c.written));
  }
  // Every call has its record, and only the missing ones were written; the journal knows it,
  // so a later start writes nothing more.
  CallWriter later(Options());
  EXPECT_EQ(later.Waiting(), 0u);
  EXPECT_EQ(Records(folder_).size(), c.files.size() + c.written);
  for (int i = 0; i < 3; ++i) EXPECT_GE(CountDest(folder_, std::to_string(200 + i)), 1) << i;
}

// Calls 200, 201 and 202, answered at 09:00:00 on 5 March 2016 (and journaled as such).
std::string Entries(const std::string& after) {
  std::string text;
  for (int i = 0; i < 3; ++i) text += CallEntry(i + 1, MakeCall(i));
  return text + after;
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, PowerCutTest,
    ::testing::Values(
        // Call 1 was moved and done; call 2 was moved, its "moved" entry torn.
        CutJournal{"TornMovedEntry",
                   Entries("M 1 /calls/20160305090010.txt\nD 1\nM 2 /calls/201603050"),
                   {{"20160305090010.txt", FormatCallLine(MakeCall(0))},
                    {"20160305090011.txt", FormatCallLine(MakeCall(1))}},
                   1},
        // The entries of two moves were lost whole.
        CutJournal{"LostEntries",
                   Entries(""),
                   {{"20160305090010.txt", FormatCallLine(MakeCall(0))},
                    {"20160305090011.txt", FormatCallLine(MakeCall(1))}},
                   1},
        // The move went to another name than the last one the journal gives.
        CutJournal{"MovedElsewhere",
                   Entries("M 1 /nowhere/20160305090010.txt\n"),
                   {{"20160305090012.txt", FormatCallLine(MakeCall(0))}},
                   2},
        // Another call's record, and this call's record named before the call was answered
        // (by more than a change of the clock's zone rules can explain), are not its record.
        CutJournal{"OnlyItsOwnRecordCounts",
                   Entries(""),
                   {{"20160305090010.txt", FormatCallLine(MakeCall(7))},
                    {"20160304090010.txt", FormatCallLine(MakeCall(0))}},
                   3}),
    [](const auto& info) { return std::string(info.param.name); });

// One record file stands for one call: of two calls with the same record line, the one whose
// file is missing is written.
TEST_F(CallWriterTest, OneRecordInTheFolderAccountsForOneCallOnly) {
  fs::create_directory(folder_);
  WriteAll(journal_, CallEntry(1, MakeCall(0)) + CallEntry(2, MakeCall(0)));
  WriteAll(folder_ / "20160305090010.txt", FormatCallLine(MakeCall(0)));
  tick_ = 100;
  CallWriter writer(Options());
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 1 && writer.Waiting() == 0; }));
  EXPECT_EQ(CountDest(folder_, "200"), 2);
}

// Calls an earlier run left in the journal, with every step of their journal entries.
void Journal(const fs::path& path, const std::vector<calls::Call>& calls) {
  JournalContent none;
  auto journal = CallJournal::Open(path.string(), none);
  ASSERT_TRUE(journal.has_value()) << journal.error().Text();
  for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_TRUE((*journal)->Add(i + 1, calls[i]));
}

TEST_F(CallWriterTest, ADirectoryInTheJournalsPlaceIsSaidAsTheJournalsAndCallsAreStillWritten) {
  fs::create_directory(journal_);
  CallWriter writer(Options());
  EXPECT_THAT(console_.Text(), HasSubstr("Error Reading Journal: "));
  EXPECT_THAT(console_.Text(), HasSubstr(journal_.string()));
  EXPECT_THAT(console_.Text(), Not(HasSubstr("Error Writing Call")));
  ASSERT_TRUE(writer.JournalError().has_value());
  EXPECT_THAT(writer.JournalError()->Text(), HasSubstr(journal_.string()));
  for (int i = 0; i < 2; ++i) writer.Add(MakeCall(i));
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 2; }));
  // The journal's fault is no failure to write a call, and it stays until it is mended.
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(console_.Count("Error Reading Journal: "), 1);
  EXPECT_TRUE(writer.JournalError().has_value());
  EXPECT_TRUE(fs::is_directory(journal_));
}

TEST_F(CallWriterTest, DamagedJournalLinesAreSaidAndKeptAndItsCallsWritten) {
  WriteAll(journal_, "C 1 0 5000000000 100 200\ngarbage\n");
  CallWriter writer(Options());
  const std::string said = "1 line of the journal " + journal_.string() +
                           " could not be read; kept in " + journal_.string() + ".damaged";
  EXPECT_EQ(console_.Text(), "Error Reading Journal: " + said + "\n");
  EXPECT_EQ(writer.JournalDamage(), said);
  EXPECT_EQ(ReadAll(journal_.string() + ".damaged"), "garbage\n");
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 1; }));
  EXPECT_EQ(CountDest(folder_, "200"), 1);
  EXPECT_FALSE(writer.JournalError().has_value());
}

class ReadOnlyJournalTest : public CallWriterTest {
 protected:
  void SetUp() override {
    if (!support::ReadOnly::Works()) GTEST_SKIP() << "permissions bind no one here (root)";
    fs::create_directory(folder_);  // beside the journal, and writable
  }
};

TEST_F(ReadOnlyJournalTest, InAReadOnlyFolderTheJournalsCallsAreWrittenAndMarkedDone) {
  Journal(journal_, {MakeCall(0), MakeCall(1), MakeCall(2)});
  support::ReadOnly settings_folder(dir_.Path());
  CallWriter writer(Options());
  EXPECT_EQ(writer.Waiting() + writer.Written(), 3u);
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 3; }));
  writer.Add(MakeCall(3));
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 4; }));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(CountDest(folder_, std::to_string(200 + i)), 1) << i;
  EXPECT_FALSE(writer.JournalError().has_value());
  EXPECT_EQ(console_.Text(), "");
  EXPECT_THAT(ParseJournal(ReadAll(journal_)).pending, ::testing::IsEmpty());
}

TEST_F(ReadOnlyJournalTest, AJournalThatCannotBeWrittenHoldsNoCallBackAndIsMendedLater) {
  Journal(journal_, {MakeCall(0), MakeCall(1)});
  std::optional<support::ReadOnly> file(std::in_place, journal_);
  std::optional<support::ReadOnly> settings_folder(std::in_place, dir_.Path());
  CallWriter writer(Options());
  // The journal's calls wait, and are counted, until their files are written.
  EXPECT_EQ(writer.Waiting() + writer.Written(), 2u);
  ASSERT_TRUE(writer.JournalError().has_value());
  EXPECT_THAT(writer.JournalError()->Text(), HasSubstr(journal_.string()));
  EXPECT_EQ(console_.Text(), "Error Writing Journal: " + writer.JournalError()->Text() + "\n");
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 2 && writer.Waiting() == 0; }));
  writer.Add(MakeCall(2));  // kept in memory only, and written all the same
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 3; }));
  EXPECT_EQ(console_.Count("Error Writing Journal: "), 1);
  EXPECT_TRUE(Errors().empty());  // no call failed

  // Writable again: the next call mends it, and the calls written meanwhile are marked done.
  settings_folder.reset();
  file.reset();
  writer.Add(MakeCall(3));
  ASSERT_TRUE(Eventually([&] { return writer.Written() == 4; }));
  EXPECT_FALSE(writer.JournalError().has_value());
  EXPECT_EQ(console_.Count("Journal written again\n"), 1);
  EXPECT_EQ(ReadAll(journal_), "");  // nothing pending
  for (int i = 0; i < 4; ++i) EXPECT_EQ(CountDest(folder_, std::to_string(200 + i)), 1) << i;
}

}  // namespace
}  // namespace records
