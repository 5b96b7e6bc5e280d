/*
 * Checks how a finished call becomes a comma-separated line, how that line is written to a file
 * named after the time of writing, and how such files are found again. Both the date fields and
 * the file names use local time, so the zone is part of the input: the fixtures pin it to UTC,
 * while the zone tests set one per case. The file tests work on real temporary folders and compare
 * whole names and contents. Call start, time of writing and duration are separate values, so a
 * mix-up between them shows in the expected text.
 */
#include "records/call_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixed_zone.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

namespace records {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using ::testing::ElementsAre;
using ::testing::StartsWith;

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Copies the UTF-8 bytes one by one, because u8string() returns char8_t text that does not convert
// to std::string. Paths built this way can be compared with those WriteCall and FindRecords
// return.
std::string Utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Binary mode keeps line endings as they are on disk, so a carriage return added by the writer
// would show up. A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in a folder, sorted.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(Utf8(entry.path().filename()));
  }
  // Directory iteration has no defined order, and the callers compare with ElementsAre, which
  // does.
  std::sort(names.begin(), names.end());
  return names;
}

// Whether local time now really is UTC (the C library understood the zone set).
bool LocalIsUtc() {
  // 365 days after the epoch is 1 January 1971, 00:00 UTC, since 1970 was no leap year. A zone
  // with another offset at that instant moves the hour, the minute or the day, and the check below
  // fails.
  const std::time_t t = 86'400 * 365;
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &t) != 0) return false;
#else
  if (localtime_r(&t, &tm) == nullptr) return false;
#endif
  return tm.tm_year == 71 && tm.tm_yday == 0 && tm.tm_hour == 0 && tm.tm_min == 0;
}

// Tests of local date and time fields run with UTC as the local zone.
class UtcTest : public ::testing::Test {
 protected:
  // The zone member is constructed before SetUp runs, so the check already sees the zone it set.
  // Skipping here keeps the test body from running with wrong expectations.
  void SetUp() override {
    if (!LocalIsUtc()) GTEST_SKIP() << "this C library ignores TZ=UTC0";
  }
  support::FixedZone zone_{"UTC0"};
};

// The day and the offset are both UTC; local time comes in only when the code under test formats
// the instant.
base::WallTime At(sys_days day, std::chrono::nanoseconds since_midnight) {
  return base::WallTime(day) + since_midnight;
}

// ---- the record line ----------------------------------------------------------------------

struct LineCase {
  // Printed on failure, because the generated test names carry only the index of the case.
  const char* name;
  calls::Call call;
  std::string line;
};

// UtcTest already is a gtest Test, so only the parameter interface is mixed in, not TestWithParam,
// which would bring a second Test base.
class LineTest : public UtcTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineTest, FormatsTheRecord) {
  EXPECT_EQ(FormatCallLine(GetParam().call), GetParam().line) << GetParam().name;
}

// The 250 ms must vanish from the line: the expected start is 09:07:03.
const base::WallTime kStart = At(sys_days{2016y / 3 / 5}, 9h + 7min + 3s + 250ms);

calls::Call CallOf(std::chrono::nanoseconds duration, std::string ext = "100",
                   std::string dest = "200", base::WallTime start = kStart) {
  return calls::Call{std::move(ext), start, duration, std::move(dest)};
}

// The duration is floored to whole seconds, then taken modulo a day into 0 to 86,399. So -1.5 s
// becomes -2 s, and 86,400 - 2 = 86,398 s is 23:59:58; cutting toward zero would give 23:59:59. In
// the same way 25 h 3 min leaves 01:03:00 and -25 h leaves 23:00:00. A lone quote turns into four:
// one pair around the field and the quote itself doubled.
INSTANTIATE_TEST_SUITE_P(
    Records, LineTest,
    ::testing::Values(
        LineCase{"example", CallOf(75s + 900ms), "05/03/2016,09:07:03,100,200,00:01:15\n"},
        LineCase{"zero", CallOf(0s), "05/03/2016,09:07:03,100,200,00:00:00\n"},
        LineCase{"just under a day", CallOf(24h - 1ns), "05/03/2016,09:07:03,100,200,23:59:59\n"},
        LineCase{"a day wraps", CallOf(24h), "05/03/2016,09:07:03,100,200,00:00:00\n"},
        LineCase{"25 h 3 min", CallOf(25h + 3min), "05/03/2016,09:07:03,100,200,01:03:00\n"},
        LineCase{"minus 5 s", CallOf(-5s), "05/03/2016,09:07:03,100,200,23:59:55\n"},
        LineCase{"minus 1.5 s floors", CallOf(-1500ms), "05/03/2016,09:07:03,100,200,23:59:58\n"},
        LineCase{"minus a nanosecond", CallOf(-1ns), "05/03/2016,09:07:03,100,200,23:59:59\n"},
        LineCase{"minus 25 h", CallOf(-25h), "05/03/2016,09:07:03,100,200,23:00:00\n"},
        LineCase{"empty other party", CallOf(1s, "100", ""), "05/03/2016,09:07:03,100,,00:00:01\n"},
        LineCase{"texts byte for byte", CallOf(1s, " 1 00 ", "Ana <2\xFF>;'x'"),
                 "05/03/2016,09:07:03, 1 00 ,Ana <2\xFF>;'x',00:00:01\n"},
        // A field that would split the record is quoted (RFC 4180), and only such a field.
        LineCase{"comma in the caller", CallOf(1s, "12,34", "200"),
                 "05/03/2016,09:07:03,\"12,34\",200,00:00:01\n"},
        LineCase{"quotes doubled", CallOf(1s, "100", "\"Ana\" <2>"),
                 "05/03/2016,09:07:03,100,\"\"\"Ana\"\" <2>\",00:00:01\n"},
        LineCase{"line breaks", CallOf(1s, "1\r\n2", "3\n"),
                 "05/03/2016,09:07:03,\"1\r\n2\",\"3\n\",00:00:01\n"},
        LineCase{"a lone quote", CallOf(1s, "\"", ","),
                 "05/03/2016,09:07:03,\"\"\"\",\",\",00:00:01\n"},
        LineCase{"start before 1970", CallOf(1s, "1", "2", At(sys_days{1969y / 12 / 31}, 23h)),
                 "31/12/1969,23:00:00,1,2,00:00:01\n"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- local time zones ---------------------------------------------------------------------

struct ZoneCase {
  // A POSIX TZ string, whose sign is the reverse of the usual one: CET-1 is an hour ahead of UTC,
  // EST5 five hours behind.
  const char* tz;
  base::WallTime instant;
  std::string date_time;  // fields 1 and 2
  std::string file_name;
  bool dst_rules = false;  // the zone is given with its daylight-saving rules
};

class ZoneTest : public ::testing::TestWithParam<ZoneCase> {};

// Summer time runs from the last Sunday of March, 02:00, to the last Sunday of October, 03:00, in
// local time.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST_P(ZoneTest, UsesTheOffsetInForceAtThatInstant) {
  const ZoneCase& c = GetParam();
#ifdef _WIN32
  if (c.dst_rules) GTEST_SKIP() << "the Windows C library takes no daylight-saving rules from TZ";
#endif
  // Must be set before the two calls below, which convert to local time as they run.
  support::FixedZone zone(c.tz);
  EXPECT_EQ(FormatCallLine(CallOf(0s, "1", "2", c.instant)), c.date_time + ",1,2,00:00:00\n")
      << c.tz;
  EXPECT_EQ(CallFileName(c.instant), c.file_name) << c.tz;
}

// In Berlin both changes fall at 01:00 UTC. On 27 March, 00:59:59.999 UTC plus one hour is
// 01:59:59, and 01:00 plus two hours is 03:00. On 30 October, 00:30 plus two hours and 01:30 plus
// one hour both give 02:30:00, so two different instants yield the same file name.
INSTANTIATE_TEST_SUITE_P(
    Zones, ZoneTest,
    ::testing::Values(
        // One instant, three zones: 7 seconds after midnight of 1 January 2017 in Berlin.
        ZoneCase{"CET-1", At(sys_days{2016y / 12 / 31}, 23h + 7s), "01/01/2017,00:00:07",
                 "20170101000007.txt"},
        ZoneCase{"UTC0", At(sys_days{2016y / 12 / 31}, 23h + 7s), "31/12/2016,23:00:07",
                 "20161231230007.txt"},
        ZoneCase{"EST5", At(sys_days{2016y / 12 / 31}, 23h + 7s), "31/12/2016,18:00:07",
                 "20161231180007.txt"},
        ZoneCase{"IST-5:30", At(sys_days{2016y / 3 / 5}, 3h + 37min + 3s), "05/03/2016,09:07:03",
                 "20160305090703.txt"},
        ZoneCase{kBerlin, At(sys_days{2016y / 12 / 31}, 23h + 7s), "01/01/2017,00:00:07",
                 "20170101000007.txt", true},
        ZoneCase{kBerlin, At(sys_days{2016y / 7 / 1}, 10h), "01/07/2016,12:00:00",
                 "20160701120000.txt", true},
        // Spring forward: 01:59:59 CET is followed by 03:00:00 CEST.
        ZoneCase{kBerlin, At(sys_days{2016y / 3 / 27}, 59min + 59s + 999ms), "27/03/2016,01:59:59",
                 "20160327015959.txt", true},
        ZoneCase{kBerlin, At(sys_days{2016y / 3 / 27}, 1h), "27/03/2016,03:00:00",
                 "20160327030000.txt", true},
        // Fall back: 02:30 happens twice, an hour apart.
        ZoneCase{kBerlin, At(sys_days{2016y / 10 / 30}, 30min), "30/10/2016,02:30:00",
                 "20161030023000.txt", true},
        ZoneCase{kBerlin, At(sys_days{2016y / 10 / 30}, 1h + 30min), "30/10/2016,02:30:00",
                 "20161030023000.txt", true}));

// ---- the file -----------------------------------------------------------------------------

using WriteCallTest = UtcTest;

// Differs from kStart, so a name taken from the call's start would be noticed. The 600 ms are cut,
// not rounded: the name ends in 19, not 20.
const base::WallTime kWritten = At(sys_days{2016y / 3 / 5}, 9h + 8min + 19s + 600ms);

TEST_F(WriteCallTest, WritesOneRecordNamedAfterTheTimeOfWriting) {
  support::TempDir dir;
  const auto path = WriteCall(CallOf(75s + 900ms), Utf8(dir.Path()), kWritten, kSeparator);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, Utf8(dir.Path()) + kSeparator + "20160305090819.txt");
  EXPECT_THAT(Names(dir.Path()), ElementsAre("20160305090819.txt"));
  EXPECT_EQ(ReadFile(dir.Path() / "20160305090819.txt"), "05/03/2016,09:07:03,100,200,00:01:15\n");
}

TEST_F(WriteCallTest, TakenNamesAreNeverReplacedButSkipped) {
  support::TempDir dir;
  // Another writer's file, and one of our own from before the clock was set back.
  std::ofstream(dir.Path() / "20160305090819.txt", std::ios::binary) << "theirs";
  // Second 20 is still free, so this call takes it. The next two ask for second 19 and step
  // forward one second at a time: 19 and 20 are taken, which gives 21, then 22.
  ASSERT_TRUE(WriteCall(CallOf(1s, "1"), Utf8(dir.Path()), kWritten + 1s, kSeparator).has_value());

  const auto second = WriteCall(CallOf(2s, "2"), Utf8(dir.Path()), kWritten, kSeparator);
  const auto third = WriteCall(CallOf(3s, "3"), Utf8(dir.Path()), kWritten, kSeparator);
  ASSERT_TRUE(second.has_value() && third.has_value());
  EXPECT_EQ(*second, Utf8(dir.Path()) + kSeparator + "20160305090821.txt");
  EXPECT_EQ(*third, Utf8(dir.Path()) + kSeparator + "20160305090822.txt");

  EXPECT_THAT(Names(dir.Path()), ElementsAre("20160305090819.txt", "20160305090820.txt",
                                             "20160305090821.txt", "20160305090822.txt"));
  EXPECT_EQ(ReadFile(dir.Path() / "20160305090819.txt"), "theirs");
  EXPECT_EQ(ReadFile(dir.Path() / "20160305090820.txt"), "05/03/2016,09:07:03,1,200,00:00:01\n");
  EXPECT_EQ(ReadFile(dir.Path() / "20160305090821.txt"), "05/03/2016,09:07:03,2,200,00:00:02\n");
  EXPECT_EQ(ReadFile(dir.Path() / "20160305090822.txt"), "05/03/2016,09:07:03,3,200,00:00:03\n");
}

// The error names the final record path, and WriteCall itself leaves the missing folder missing.
TEST_F(WriteCallTest, MissingFolderIsTheOpenErrorAndIsNotCreated) {
  support::TempDir dir;
  const std::string folder = Utf8(dir.Path() / "Calls");
  const auto path = WriteCall(CallOf(1s), folder, kWritten, kSeparator);
  ASSERT_FALSE(path.has_value());
  EXPECT_THAT(path.error().Text(),
              StartsWith("open " + folder + kSeparator + "20160305090819.txt: "));
  EXPECT_FALSE(fs::exists(folder));
}

// ---- finding records already written -----------------------------------------------------

using FindRecordsTest = UtcTest;

TEST_F(FindRecordsTest, FindsEachLineInARecordFileOfItsOwnNamedSinceTheBound) {
  support::TempDir dir;
  const std::string folder = Utf8(dir.Path());
  const std::string a = FormatCallLine(CallOf(1s, "1"));
  const std::string b = FormatCallLine(CallOf(2s, "2"));
  std::ofstream(dir.Path() / "20160305090800.txt", std::ios::binary) << a;  // before the bound
  std::ofstream(dir.Path() / "20160305090822.txt", std::ios::binary) << a;
  std::ofstream(dir.Path() / "20160305090821.txt", std::ios::binary) << a + "more";
  std::ofstream(dir.Path() / "a-record.txt", std::ios::binary) << b;  // not a record's name
  std::ofstream(dir.Path() / ".belvoran-1.tmp", std::ios::binary) << b;
  std::ofstream(dir.Path() / "20160305090830.txt", std::ios::binary) << b;
  const std::string path22 = folder + kSeparator + "20160305090822.txt";
  const std::string path30 = folder + kSeparator + "20160305090830.txt";

  // Results stand in the order of the lines asked for, with an empty string for a line not found.
  // One file answers one line only: the first a takes file 22, and the second gets nothing, as the
  // file named 09:08:00 lies before the bound and file 21 holds more than the line.
  EXPECT_EQ(FindRecords(folder, kSeparator, {a, b, a}, kWritten),
            (std::vector<std::string>{path22, path30, ""}));
  // The earliest-named files only, up to the count allowed.
  EXPECT_EQ(FindRecords(folder, kSeparator, {b, a}, kWritten, 2),
            (std::vector<std::string>{"", path22}));
  // A folder that is not there holds none; one that cannot be listed is an error.
  EXPECT_EQ(FindRecords(folder + kSeparator + "none", kSeparator, {a}, kWritten),
            (std::vector<std::string>{""}));
  EXPECT_FALSE(FindRecords(path22, kSeparator, {a}, kWritten).has_value());
}

#ifndef _WIN32

// An ordinary file gets 0666 less the umask 022, which is 0644. The mask belongs to the whole
// process, so it is put back before any assertion can leave the test.
TEST_F(WriteCallTest, FileIsAnOrdinaryDataFile) {
  support::TempDir dir;
  const mode_t old_mask = umask(022);
  const auto path = WriteCall(CallOf(1s), Utf8(dir.Path()), kWritten, kSeparator);
  umask(old_mask);
  ASSERT_TRUE(path.has_value());
  struct stat st{};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(WriteCallTest, FailedWriteLeavesNoFile) {
  support::TempDir dir;
  // Writes into regular files fail from the first byte on (EFBIG), as on a full disk.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered to zero; with the hard limit unchanged it can be raised again
  // afterwards. SIGXFSZ has to be ignored first, since by default it ends the process instead of
  // letting the write fail.
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit no_room = old_limit;
  no_room.rlim_cur = 0;
  setrlimit(RLIMIT_FSIZE, &no_room);
  const auto path = WriteCall(CallOf(1s), Utf8(dir.Path()), kWritten, kSeparator);
  // Restored before the assertions, which may return early and would leave later tests unable to
  // write files.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(path.has_value());
  EXPECT_THAT(path.error().Text(),
              StartsWith("write " + Utf8(dir.Path()) + kSeparator + "20160305090819.txt: "));
  // The listing covers every name in the folder, so a leftover temporary file would fail this as
  // well as a partial record.
  EXPECT_THAT(Names(dir.Path()), ElementsAre());
}

#endif

}  // namespace
}  // namespace records
