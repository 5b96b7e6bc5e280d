// The activity log: its line format read back exactly, the record entries, the day's view
// (latest lines, records, the connection's periods), restart, rotation and a log that cannot be
// written.
#include "activity/activity_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "records/call_record.hpp"
#include "support/fixed_zone.hpp"
#include "support/temp_dir.hpp"

namespace activity {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Ten seconds from the moment of the call, so call it afresh for each Flush instead of keeping one
// deadline.
base::Deadline Soon() { return base::DeadlineAfter(10s); }

// 2026-12-17 00:00:00 in the +01:00 zone (CET, no daylight saving in December).
const base::WallTime kMidnight =
    base::WallTime(std::chrono::sys_days(std::chrono::year{2026} / 12 / 16) + 23h);

// A clock the test sets.
class TestClock {
 public:
  // The time is kept as a plain count of nanoseconds, which fits into one atomic; Clock() turns it
  // back into a WallTime on each reading.
  explicit TestClock(base::WallTime t) : ns_(t.time_since_epoch().count()) {}
  void Set(base::WallTime t) { ns_ = t.time_since_epoch().count(); }
  base::WallClock Clock() {
    // The clock holds a pointer to this object and reads the time anew on each call, so a later
    // Set shows in a log that was built before. The TestClock has to outlive every log that uses
    // its clock.
    return [this] { return base::WallTime(base::Nanos(ns_.load())); };
  }

 private:
  // Atomic, so Set in the test and a reading through the clock may happen on different threads.
  std::atomic<std::int64_t> ns_;
};

// `caller` goes into `ext` and `other` into `dest`, the two ends that a record entry names.
// `start` is when the call was answered, not when its entry is written. The remaining fields keep
// their defaults.
calls::Call MakeCall(std::string caller, std::string other, base::WallTime start,
                     base::Nanos duration) {
  calls::Call call;
  call.ext = std::move(caller);
  call.dest = std::move(other);
  call.start = start;
  call.duration = duration;
  return call;
}

// The byte after the stamp tells how to read the text: a blank means it stands as it is, a tab
// means it is escaped. So a Windows path keeps its single backslashes behind a blank, while in a
// text with a control byte the backslashes are doubled too.
TEST(ActivityLineTest, ReadsBackWhatItWrites) {
  // In a POSIX zone name the sign is turned round: `CET-1` is one hour ahead of UTC, hence the
  // +01:00 in the expected stamps.
  support::FixedZone zone("CET-1");
  struct Case {
    std::string name;
    std::string text;
    std::string written;  // after the stamp
  };
  const Case cases[] = {
      {"a status line, byte for byte", "Successfully connected", " Successfully connected"},
      {"backslashes of a Windows path stay as they are",
       "Config File: C:\\Users\\desk\\AppData\\Roaming\\belvoran.json",
       " Config File: C:\\Users\\desk\\AppData\\Roaming\\belvoran.json"},
      {"a line break is escaped after a tab", "Error: a\nb\\c\r", "\tError: a\\nb\\\\c\\r"},
      {"control bytes from the exchange are escaped", "Error: Error: \x1b[31mno\x7f\tway\\",
       "\tError: Error: \\x1b[31mno\\x7f\\tway\\\\"},
      {"empty", "", " "},
  };
  // The 250 ms are there to be lost: the stamp has whole seconds, so the time read back below is
  // 09:07:03 exactly.
  const base::WallTime when = kMidnight + 9h + 7min + 3s + 250ms;
  for (const Case& c : cases) {
    const std::string line = FormatActivityLine(when, c.text);
    EXPECT_EQ(line, "2026-12-17T09:07:03+01:00" + c.written + "\n") << c.name;
    // ParseActivityLine takes a line without its end, so the newline that FormatActivityLine adds
    // is cut off first.
    std::optional<ActivityLine> back = ParseActivityLine(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(back->text, c.text) << c.name;
    EXPECT_EQ(back->when, kMidnight + 9h + 7min + 3s) << c.name;
  }
}

// Each line breaks one rule: no stamp at all, an offset cut short, a month 13, nothing after the
// stamp, an unknown escape behind the tab, a blank in place of the `T`. The last check compares
// instants: 03:37:03 at -04:30 and 09:07:03 at +01:00 are both 08:07:03 UTC.
TEST(ActivityLineTest, OtherLinesAreNoEntries) {
  for (const char* line :
       {"", "Successfully connected", "2026-12-17T09:07:03+01:0",
        "2026-13-17T09:07:03+01:00 month 13", "2026-12-17T09:07:03+01:00",
        "2026-12-17T09:07:03+01:00\tbad escape \\q", "2026-12-17 09:07:03+01:00 no T"}) {
    EXPECT_FALSE(ParseActivityLine(line).has_value()) << line;
  }
  // Another zone's offset gives the same instant.
  EXPECT_EQ(ParseActivityLine("2026-12-17T03:37:03-04:30 x")->when,
            ParseActivityLine("2026-12-17T09:07:03+01:00 x")->when);
}

TEST(ActivityRecordTest, TheRecordLineComesBackWhole) {
  support::FixedZone zone("CET-1");
  const base::WallTime answered = kMidnight + 9h + 14min + 25s;
  struct Case {
    std::string caller, other;
  };
  // The callers and callees are chosen to upset a simple split: commas and quotes that the record
  // line has to quote, a line break that has to be escaped, empty names, and names that imitate
  // the entry's own `; record: ` and arrow.
  const Case cases[] = {
      {"100", "200"},
      {"12,34", "say \"hi\""},
      {"line\nbreak", "x"},
      {"a; record: 01/01/2000,00:00:00,1,2,00:00:01", "b \u2192 c (00:00:01)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const calls::Call call = MakeCall(c.caller, c.other, answered, 75s);
    const std::string text = RecordText(call, "/home/desk/Calls/20261217091541.txt");
    // The entry is stamped 76 s after the answer, 09:15:41, while the record must still give
    // 09:14:25. Date and time therefore have to come from the record part and not from the stamp.
    const std::string line = FormatActivityLine(answered + 76s, text);
    std::optional<ActivityLine> entry = ParseActivityLine(line.substr(0, line.size() - 1));
    ASSERT_TRUE(entry.has_value()) << c.caller;
    std::optional<ActivityRecord> record = ParseRecord(*entry);
    ASSERT_TRUE(record.has_value()) << c.caller;
    std::string want_line = records::FormatCallLine(call);
    // FormatCallLine ends its line with a newline, which the parsed record does not hold.
    want_line.pop_back();
    EXPECT_EQ(record->line, want_line) << c.caller;
    // Only the file's name is kept in the entry, not its folder.
    EXPECT_EQ(record->file, "20261217091541.txt");
    EXPECT_EQ(record->caller, c.caller);
    EXPECT_EQ(record->other, c.other);
    EXPECT_EQ(record->date, "17/12/2026");
    EXPECT_EQ(record->time, "09:14:25");
    EXPECT_EQ(record->duration, "00:01:15");
  }
  // Backslashes count as folder separators here too, and the expected text spells out the whole
  // entry once: first the words for a reader, then the record line for the parser.
  EXPECT_EQ(RecordText(MakeCall("100", "200", answered, 75s), "C:\\Calls\\20261217091541.txt"),
            "Call recorded: 20261217091541.txt: 100 \u2192 200 (00:01:15); record: "
            "17/12/2026,09:14:25,100,200,00:01:15");
  EXPECT_FALSE(ParseRecord({answered, "Successfully connected"}).has_value());
  // The words say 1 → 2 but the record says 1,3. An entry whose two halves disagree is no record,
  // so a text that merely looks like one is not counted as a call.
  EXPECT_FALSE(ParseRecord({answered,
                            "Call recorded: x.txt: 1 \u2192 2 (00:00:01); record: "
                            "17/12/2026,09:14:25,1,3,00:00:01"})
                   .has_value());
}

class ActivityLogTest : public ::testing::Test {
 protected:
  // Made afresh on each call, so a test can change its copy, as the rotation test does with
  // max_bytes. Every log made from it shares the same path and clock, which is how the restart
  // tests find the earlier entries.
  ActivityLogOptions Options() {
    ActivityLogOptions options;
    options.path = path_;
    options.clock = clock_.Clock();
    return options;
  }

  // The order of the members matters: `path_` is built from `dir_`, so it has to stand below it.
  // The logs are locals of the test bodies and so go before `clock_`, whose address their clock
  // holds.
  support::FixedZone zone_{"CET-1"};
  support::TempDir dir_;
  std::string path_ = (dir_ / "belvoran-activity.log").string();
  TestClock clock_{kMidnight + 8h};
};

TEST_F(ActivityLogTest, WritesEachEntryWithItsTime) {
  ActivityLog log(Options());
  log.Line("Config File: /home/desk/.config/belvoran.json");
  clock_.Set(kMidnight + 8h + 5s);
  log.Line("Successfully connected");
  clock_.Set(kMidnight + 9h + 15min + 41s);
  log.Recorded(MakeCall("100", "200", kMidnight + 9h + 14min + 25s, 75s),
               "/home/desk/Calls/20261217091541.txt");
  // The file may be read only after Flush. The last entry is stamped 09:15:41, the clock at the
  // time of Recorded, while its record part has 09:14:25, the start of the call.
  ASSERT_TRUE(log.Flush(Soon()));
  EXPECT_EQ(support::ReadAll(path_),
            "2026-12-17T08:00:00+01:00 Config File: /home/desk/.config/belvoran.json\n"
            "2026-12-17T08:00:05+01:00 Successfully connected\n"
            "2026-12-17T09:15:41+01:00 Call recorded: 20261217091541.txt: 100 \u2192 200 "
            "(00:01:15); record: 17/12/2026,09:14:25,100,200,00:01:15\n");
  EXPECT_FALSE(log.Fault().has_value());
}

TEST_F(ActivityLogTest, TheDaysConnectionInPeriods) {
  // Yesterday evening it was connected; it stopped at 22:00, and started again this morning.
  ActivityLog log(Options());
  // Offsets are from midnight, so -4h is 20:00 the evening before. The lines are those the program
  // prints, and the periods are worked out from their texts alone.
  const std::pair<base::Nanos, const char*> entries[] = {
      {-4h, "Config File: x"},
      {-4h + 1s, "Successfully connected"},
      {-2h, "Stopped"},
      {-2h, "Lost Connection"},  // printed while that run ended
      {8h, "Config File: x"},
      {8h + 5s, "Successfully connected"},
      {10h, "Ping timeout"},
      {10h, "Lost Connection"},
      {10h + 1s, "Attempting Connection"},
      {10h + 1s, "Error: dial tcp 10.0.0.5:5038: connection refused"},
      {10h + 5min, "Successfully connected"},
      {11h, "Disconnected: new settings"},  // the program ended it
      {11h, "Attempting Connection"},
      {11h + 1s, "Successfully connected"},
      {11h + 30min, "Disconnected: new settings"},
      {11h + 30min, "Not configured: no exchange address in the settings"},
  };
  for (const auto& [at, text] : entries) {
    clock_.Set(kMidnight + at);
    log.Line(text);
  }
  // The last period is still open, so it runs up to this time, 12:00.
  clock_.Set(kMidnight + 12h);
  const ActivityView view = log.View();
  // The first expected period starts at midnight, though the program stopped at 22:00: periods are
  // cut to the day. It stays kNotRunning, so the `Lost Connection` that follows `Stopped` must not
  // turn it into kNotConnected. The number at the end of a period counts the `Attempting
  // Connection` lines in it.
  EXPECT_EQ(view.day_start, kMidnight);
  EXPECT_THAT(
      view.periods,
      ElementsAre(LinkPeriod{kMidnight, kMidnight + 8h, LinkState::kNotRunning},
                  LinkPeriod{kMidnight + 8h, kMidnight + 8h + 5s, LinkState::kNotConnected},
                  LinkPeriod{kMidnight + 8h + 5s, kMidnight + 10h, LinkState::kConnected},
                  // with the attempt that began in it
                  LinkPeriod{kMidnight + 10h, kMidnight + 10h + 5min, LinkState::kNotConnected, 1},
                  LinkPeriod{kMidnight + 10h + 5min, kMidnight + 11h, LinkState::kConnected},
                  LinkPeriod{kMidnight + 11h, kMidnight + 11h + 1s, LinkState::kNotConnected, 1},
                  LinkPeriod{kMidnight + 11h + 1s, kMidnight + 11h + 30min, LinkState::kConnected},
                  LinkPeriod{kMidnight + 11h + 30min, kMidnight + 12h, LinkState::kNotConfigured}));
  // The connected periods are 08:00:05 to 10:00, 10:05 to 11:00 and 11:00:01 to 11:30, which makes
  // 1:59:55 + 0:55:00 + 0:29:59 = 3:24:54.
  EXPECT_EQ(view.connected_today, 2h - 5s + 55min + 30min - 1s);
}

// Retries that fail alike, and a connection that keeps dropping, are one run of lines with
// their count: they do not push the day's other lines out of the view.
TEST_F(ActivityLogTest, RunsThatComeAgainAreFolded) {
  ActivityLog log(Options());
  auto say = [&](base::Nanos at, const char* text) {
    clock_.Set(kMidnight + at);
    log.Line(text);
  };
  say(9h, "Config File: x");
  // Thirty equal rounds of two lines, half a minute apart, from 09:00:00 to 09:14:31. The view
  // must keep one round and count the 29 others.
  for (int i = 0; i < 30; ++i) {
    say(9h + i * 30s, "Attempting Connection");
    say(9h + i * 30s + 1s, "Not connected: Nothing answers at 10.0.0.5:5038");
  }
  say(10h, "Attempting Connection");
  // The text differs from the failures before, so this pair of lines starts a run of its own and
  // is not folded into them.
  say(10h, "Not connected: The exchange refused the login");  // another failure
  // Here a round has three lines, so folding has to find repeats of a whole group and not only of
  // a single line or a pair.
  for (int i = 0; i < 5; ++i) {
    say(11h + i * 2s, "Attempting Connection");
    say(11h + i * 2s, "Successfully connected");
    say(11h + i * 2s + 1s, "Lost Connection");
  }
  clock_.Set(kMidnight + 12h);
  const ActivityView view = log.View();
  std::vector<std::pair<std::string, std::uint64_t>> lines;
  for (const ActivityLine& line : view.lines) lines.emplace_back(line.text, line.repeats);
  EXPECT_THAT(lines, ElementsAre(Pair("Config File: x", 0), Pair("Attempting Connection", 0),
                                 Pair("Not connected: Nothing answers at 10.0.0.5:5038", 29),
                                 Pair("Attempting Connection", 0),
                                 Pair("Not connected: The exchange refused the login", 0),
                                 Pair("Attempting Connection", 0),
                                 Pair("Successfully connected", 0), Pair("Lost Connection", 4)));
  // `until` is the time of the last repeat: round 29 began at 09:14:30 and failed a second later.
  // For the drops below it is 11:00:09, as the fifth round began at 11:00:08.
  EXPECT_EQ(view.lines[2].until, kMidnight + 9h + 29 * 30s + 1s);
  EXPECT_EQ(view.lines[7].until, kMidnight + 11h + 9s);
}

TEST_F(ActivityLogTest, KeepsTheLatestLinesAndTheRecordsOfADay) {
  ActivityLog log(Options());
  for (int i = 0; i < 27; ++i) {
    clock_.Set(kMidnight - 3h + std::chrono::hours(i));  // 21:00 yesterday ... 23:00 today
    // `clock_.Clock()()` makes the clock and reads it at once, so each call starts a minute before
    // its entry. The number in the file name tells the hour: 0 is 21:00 yesterday, 3 is midnight,
    // 26 is 23:00 today.
    log.Recorded(MakeCall("1" + std::to_string(i), "200", clock_.Clock()() - 1min, 30s),
                 std::to_string(i) + ".txt");
  }
  // These 25 lines come after all the records and fill the visible lines by themselves. The
  // records must still be found in the view, so they cannot depend on which lines are shown.
  for (int i = 0; i < 25; ++i) log.Line("line " + std::to_string(i));
  clock_.Set(kMidnight + 23h + 30min);
  const ActivityView view = log.View();
  ASSERT_EQ(view.lines.size(), kActivityShown);
  EXPECT_EQ(view.lines.front().text, "line 5");
  EXPECT_EQ(view.lines.back().text, "line 24");
  // Written in the last 25 hours: from 22:30 yesterday.
  ASSERT_FALSE(view.records.empty());
  // Seen from 23:30, the limit of 25 hours lies at 22:30 yesterday. Record 1 of 22:00 is just
  // outside it and record 2 of 23:00 just inside.
  EXPECT_EQ(view.records.front().file, "2.txt");
  EXPECT_EQ(view.records.back().file, "26.txt");
  EXPECT_EQ(view.calls_today, 24u);  // 00:00 ... 23:00
}

TEST_F(ActivityLogTest, ARestartReadsTheEarlierEntriesBack) {
  {
    // The inner block ends the first run: the log is destroyed at its end, and the file is read
    // right after, without a Flush. Its entries have to be in the file by then.
    ActivityLog log(Options());
    log.Line("Config File: x");
    clock_.Set(kMidnight + 8h + 5s);
    log.Line("Successfully connected");
    clock_.Set(kMidnight + 9h);
    log.Recorded(MakeCall("100", "200", kMidnight + 8h + 59min, 45s), "a.txt");
    clock_.Set(kMidnight + 9h + 30min);
    log.Line("Lost Connection");
    log.Line("Stopped");
  }
  support::WriteAll(path_, support::ReadAll(path_) + "2026-12-17T09:3");  // a torn last line
  clock_.Set(kMidnight + 10h);
  ActivityLog log(Options());
  log.Line("Config File: x");
  ActivityView view = log.View();
  // Five entries from the first run and one from this one. The torn line has no complete stamp, so
  // it does not count.
  ASSERT_EQ(view.lines.size(), 6u);
  EXPECT_EQ(view.lines[1].text, "Successfully connected");
  EXPECT_EQ(view.lines[1].when, kMidnight + 8h + 5s);
  EXPECT_EQ(view.lines.back().text, "Config File: x");
  ASSERT_EQ(view.records.size(), 1u);
  EXPECT_EQ(view.records[0].caller, "100");
  EXPECT_EQ(view.calls_today, 1u);
  // Connected from 08:00:05 to 09:30, which is 1:29:55. The half hour after `Lost Connection` adds
  // nothing, although the program was started again at 10:00.
  EXPECT_EQ(view.connected_today, 1h + 30min - 5s);
  ASSERT_TRUE(log.Flush(Soon()));
  // The new entry starts on a line of its own after the torn one.
  EXPECT_THAT(support::ReadAll(path_), HasSubstr("2026-12-17T09:3\n2026-12-17T10:00:00+01:00 "));
}

TEST_F(ActivityLogTest, RotatesBySizeAndStillHoldsBothFiles) {
  ActivityLogOptions options = Options();
  // An entry takes 117 bytes here (the arrow counts as three), so three make 351 and a fourth
  // would make 468. The current and the previous file together hold at most six of the eight
  // entries, which forces the oldest ones out.
  options.max_bytes = 400;
  {
    ActivityLog log(options);
    for (int i = 0; i < 8; ++i) {
      clock_.Set(kMidnight + 9h + std::chrono::minutes(i));
      log.Recorded(MakeCall("10" + std::to_string(i), "200", clock_.Clock()() - 1min, 30s),
                   std::to_string(i) + ".txt");
      // Flushing after each entry has every one written before the next is added, so the size of
      // the file is tested against the limit step by step.
      ASSERT_TRUE(log.Flush(Soon()));
    }
    EXPECT_TRUE(std::filesystem::exists(base::RotatingFile::PreviousOf(path_)));
    EXPECT_LE(std::filesystem::file_size(path_), 400u);
    // Both files together hold what one file of twice the size would.
    std::vector<ActivityRecord> records = log.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().caller, "107");
    EXPECT_LT(records.size(), 8u);  // the oldest went with a rotation
    // The records must come oldest first across the two files, the previous file before the
    // current one.
    for (std::size_t i = 1; i < records.size(); ++i) {
      EXPECT_LT(records[i - 1].when, records[i].when);
    }
  }
  // A new log on the same path reads both files back, and the newest record still has to be the
  // last one.
  ActivityLog again(options);
  EXPECT_EQ(again.View().records.back().caller, "107");
}

TEST_F(ActivityLogTest, AnUnwritableLogIsToldAndTheEntriesStayForThePage) {
  // A regular file stands where the path needs a folder, so the log file cannot be opened,
  // whatever rights the test runs with.
  support::WriteAll(dir_ / "blocked", "a file where the folder should be");
  ActivityLogOptions options = Options();
  options.path = (dir_ / "blocked" / "belvoran-activity.log").string();
  // The callback may be run from another thread, hence the lock. These variables stand above the
  // log so that it is destroyed before them and cannot call into variables that are gone.
  std::mutex mu;
  std::vector<std::string> told;
  options.on_fault = [&](const base::MaybeError& e) {
    std::lock_guard lock(mu);
    told.push_back(e ? e->Text() : "");
  };
  ActivityLog log(options);
  log.Line("Successfully connected");
  log.Recorded(MakeCall("100", "200", kMidnight + 7h, 30s), "a.txt");
  // Flush gives true even though the entries could not be written. It tells that the log is done
  // with them for now; whether that went well is what Fault tells.
  ASSERT_TRUE(log.Flush(Soon()));
  ASSERT_TRUE(log.Fault().has_value());
  EXPECT_THAT(log.Fault()->Text(), HasSubstr(options.path));
  {
    std::lock_guard lock(mu);
    // Two entries fail, but the fault is told once, not once per entry.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], log.Fault()->Text());
  }
  const ActivityView view = log.View();
  EXPECT_EQ(view.fault, log.Fault()->Text());
  EXPECT_EQ(view.lines.size(), 2u);
  EXPECT_EQ(view.calls_today, 1u);
  EXPECT_GE(view.skipped, 1u);
}

#ifndef _WIN32
// The process's peak resident memory so far, in bytes.
std::uint64_t PeakMemory() {
  // On Linux ru_maxrss is in kilobytes, hence the factor. It is a peak and never goes down, so
  // only the growth between two readings says something about the code in between.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// A log of half a gigabyte (its rotation failing for months; here mostly a hole, as a damaged
// disk may leave one) is read from its end: start-up and /calls.csv read what the page and the
// range need, in blocks, and the process's memory stays far below the file's size.
TEST_F(ActivityLogTest, AHugeLogIsReadFromItsEndOnly) {
  // 512 MiB. Seeking past the end and writing there leaves a gap that reads as zero bytes; many
  // file systems store no blocks for it, so the test needs little disk space.
  constexpr std::uint64_t kHole = 512ull << 20;
  {
    std::ofstream out(path_, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kHole));
    // A hundred thousand entries of runs long past, then yesterday's and today's.
    for (int i = 0; i < 100000; ++i) {
      const base::WallTime at = kMidnight - 240h + std::chrono::seconds(i);
      out << FormatActivityLine(at, i % 1000 == 0 ? "Config File: x" : "Successfully connected")
          << FormatActivityLine(at,
                                "Call recorded: old.txt: 1 \u2192 2 (00:00:01); record: "
                                "07/12/2026,07:00:00,1,2,00:00:01");
    }
    // The day's state has to come from these two lines of yesterday evening: today's entries are
    // records only and say nothing about the connection.
    out << FormatActivityLine(kMidnight - 3h, "Config File: x")
        << FormatActivityLine(kMidnight - 3h + 5s, "Successfully connected");
    for (int i = 0; i < 30; ++i) {
      const base::WallTime at = kMidnight + std::chrono::minutes(10 * i);
      out << FormatActivityLine(at,
                                RecordText(MakeCall("1" + std::to_string(i), "200", at - 1min, 30s),
                                           std::to_string(i) + ".txt"));
    }
  }
  ASSERT_GT(std::filesystem::file_size(path_), kHole);
  // Taken after the file is written, so what the writing used is already in the peak and is not
  // blamed on the reading.
  const std::uint64_t before = PeakMemory();
  clock_.Set(kMidnight + 6h);
  ActivityLog log(Options());
  EXPECT_THAT(log.ReadFaults(), ::testing::IsEmpty());
  const ActivityView view = log.View();
  ASSERT_EQ(view.lines.size(), kActivityShown);
  EXPECT_EQ(view.lines.back().text.substr(0, 20), "Call recorded: 29.tx");
  EXPECT_EQ(view.calls_today, 30u);
  // No line of today says connected. The whole time from midnight to the clock's 06:00 counts,
  // because the state is carried over from 21:00 yesterday.
  EXPECT_EQ(view.connected_today, 6h);  // connected since yesterday evening
  ASSERT_FALSE(view.periods.empty());
  EXPECT_EQ(view.periods.front().state, LinkState::kConnected);

  // The records from yesterday on: the search stops at the last entry before, the rest is
  // never read.
  base::Result<RecordReader> reader = log.ReadRecords(kMidnight - 24h);
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  std::vector<std::string> files;
  // The callback returns true to go on to the next record. The 30 files are those of today; the
  // `old.txt` records lie before the bound and must not turn up.
  ASSERT_TRUE(reader->Each([&](const ActivityRecord& record) {
    files.push_back(record.file);
    return true;
  }));
  ASSERT_EQ(files.size(), 30u);
  EXPECT_EQ(files.front(), "0.txt");
  // 64 MiB is an eighth of the file, so reading it whole could not stay below this limit.
  EXPECT_LT(PeakMemory() - before, 64ull << 20);
}

// Anything but a regular file in a file's place (a device, a FIFO) is refused, never read:
// /dev/zero has no end, and a FIFO would hold the start-up until something writes to it. What
// the other file holds is still read, and the log goes on.
TEST_F(ActivityLogTest, ADeviceOrAFifoInAFilesPlaceIsRefused) {
  {
    ActivityLog log(Options());
    log.Line("Config File: x");
    log.Recorded(MakeCall("100", "200", kMidnight + 7h, 30s), "a.txt");
  }
  const std::string previous = base::RotatingFile::PreviousOf(path_);
  // The link takes the name of the rotated file, so the log finds it when it looks for its earlier
  // entries. A link has to be judged by what it points to, here a device.
  std::filesystem::create_symlink("/dev/zero", previous);
  {
    ActivityLog log(Options());
    ASSERT_EQ(log.ReadFaults().size(), 1u);
    EXPECT_EQ(log.ReadFaults()[0].Text(), "open " + previous + ": not a regular file");
    // The log's own file is still read: its two entries are there in spite of the fault.
    EXPECT_EQ(log.View().lines.size(), 2u);
    // ReadRecords is stricter than View: with one of the two files unreadable it returns the error
    // instead of a list that would have gaps.
    base::Result<RecordReader> records = log.ReadRecords();
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error().Text(), "open " + previous + ": not a regular file");
  }
  // A FIFO as the log itself: refused for reading, and the writer fails at once instead of
  // waiting for a reader.
  std::filesystem::remove(previous);
  std::filesystem::remove(path_);
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  ActivityLog log(Options());
  ASSERT_EQ(log.ReadFaults().size(), 1u);
  EXPECT_THAT(log.ReadFaults()[0].Text(), HasSubstr("not a regular file"));
  log.Line("Config File: x");
  // Flush has to come back within its deadline. A writer that waited for someone to open the other
  // end of the FIFO would miss it.
  ASSERT_TRUE(log.Flush(Soon()));
  EXPECT_TRUE(log.Fault().has_value());
  // Nothing came back from the FIFO, and the new entry is kept in memory for the page.
  EXPECT_EQ(log.View().lines.size(), 1u);
}
#endif

TEST(ActivityLogMemoryTest, WithoutAFileEntriesAreKeptInMemory) {
  TestClock clock(kMidnight + 9h);
  ActivityLogOptions options;
  // The path stays unset, which means a log without a file. That is a valid way to run and no
  // fault: Flush succeeds, Fault stays empty, and the record can still be read back.
  options.clock = clock.Clock();
  ActivityLog log(options);
  log.Recorded(MakeCall("100", "200", kMidnight + 8h, 30s), "a.txt");
  EXPECT_TRUE(log.Flush(Soon()));
  EXPECT_EQ(log.Records().size(), 1u);
  EXPECT_FALSE(log.Fault().has_value());
}

}  // namespace
}  // namespace activity
