// The page's Today part (chart, table, strip, latest calls and lines) and the day's paths the
// page answers: /today, /today.js and /calls.csv, with the page's Host and cross-site rules.
#include "page/today_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "activity/activity_log.hpp"
#include "page/page.hpp"
#include "support/fixed_zone.hpp"
#include "support/page_request.hpp"

namespace page {
namespace {

using namespace std::chrono_literals;
using activity::ActivityLine;
using activity::ActivityRecord;
using activity::ActivityView;
using activity::LinkPeriod;
using activity::LinkState;
using support::PageRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using web::HttpResponse;

// 2026-12-17 00:00:00 in the +01:00 zone.
const base::WallTime kMidnight =
    base::WallTime(std::chrono::sys_days(std::chrono::year{2026} / 12 / 16) + 23h);

// Builds a record whose `when` and `date` are set separately: a test that moves `written` to
// another day must pass the matching date text, or the two disagree. The time text stays 09:14:25
// whatever `written` is, so an hour taken from that text would be wrong.
ActivityRecord Record(base::WallTime written, std::string caller, std::string other,
                      std::string date = "17/12/2026") {
  ActivityRecord r;
  r.when = written;
  r.file = "f.txt";
  r.date = std::move(date);
  r.time = "09:14:25";
  r.caller = std::move(caller);
  r.other = std::move(other);
  r.duration = "00:01:15";
  // The fields are joined without quoting, so a caller that holds a comma has to be passed in
  // already quoted, as the CSV test does with "12,34".
  r.line = r.date + "," + r.time + "," + r.caller + "," + r.other + "," + r.duration;
  return r;
}

// The day starts at kMidnight whatever `now` is, so the view is consistent for times on 17
// December. Records, lines and periods are left for the test to fill.
ActivityView ViewAt(base::WallTime now) {
  ActivityView view;
  view.now = now;
  view.day_start = kMidnight;
  return view;
}

// The count of each bar, by its local hour, from the rendered chart.
std::vector<std::pair<int, int>> Bars(const std::string& html) {
  std::vector<std::pair<int, int>> bars;
  // The pattern needs the three attributes in just this order. Matches come in document order, so
  // the first pair is the oldest hour and the last is the current one.
  const std::regex bar("class=\"bar\" data-hour=\"(\\d+)\" data-calls=\"(\\d+)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), bar), end; it != end; ++it) {
    bars.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  }
  return bars;
}

TEST(CallsPerHourTest, TheLast24HoursEndWithTheCurrentOne) {
  // A POSIX zone string counts its offset westwards, so CET-1 is one hour ahead of UTC. This
  // matches kMidnight, which is 23:00 UTC on the day before; in another zone the local hours below
  // would shift.
  support::FixedZone zone("CET-1");
  // At 09:30 the current hour began at 09:00, so 24 bars reach back to 10:00 yesterday. Bars 0 to
  // 13 are yesterday's hours 10 to 23, and bars 14 to 23 are today's hours 0 to 9.
  ActivityView view = ViewAt(kMidnight + 9h + 30min);
  view.records = {
      Record(kMidnight - 15h - 1s, "too old", "x"),  // 08:59:59 yesterday
      Record(kMidnight - 15h, "a", "x"),             // 09:00 yesterday: the first hour
      Record(kMidnight + 8h + 59min, "b", "x"),
      Record(kMidnight + 9h, "c", "x"),
      Record(kMidnight + 9h + 29min, "d", "x"),
  };
  const std::vector<HourBar> bars = CallsPerHour(view);
  ASSERT_EQ(bars.size(), 24u);
  EXPECT_EQ(bars.front().hour, 10);  // 10:00 yesterday ... 09:00 today
  EXPECT_EQ(bars.front().start, kMidnight - 14h);
  EXPECT_EQ(bars.back().hour, 9);
  EXPECT_EQ(bars.back().calls, 2u);
  EXPECT_EQ(bars[22].calls, 1u);  // 08:00
  // The sum catches an old record that is pushed into an edge bar instead of being dropped: five
  // records go in, and just the two at 09:00 and 09:29 and the one at 08:59 may be counted.
  std::uint64_t total = 0;
  for (const HourBar& bar : bars) total += bar.calls;
  EXPECT_EQ(total, 3u);  // 09:00 yesterday is 24.5 hours ago: not in the chart
}

TEST(RenderTodayTest, ChartTableAndTotalsAgree) {
  support::FixedZone zone("CET-1");
  ActivityView view = ViewAt(kMidnight + 9h + 30min);
  for (int i = 0; i < 3; ++i) view.records.push_back(Record(kMidnight + 9h, "100", "200"));
  // This older record comes after the newer ones and its time text still says 09:14:25, so it
  // reaches the 07:00 bar by `when`, not by its place in the list or its text.
  view.records.push_back(Record(kMidnight + 7h, "101", "201"));
  const std::string html = RenderToday(view);
  const auto bars = Bars(html);
  ASSERT_EQ(bars.size(), 24u);
  EXPECT_EQ(bars.back(), std::make_pair(9, 3));
  // The last bar, 23, is 09:00, so 07:00 is two before it.
  EXPECT_EQ(bars[21], std::make_pair(7, 1));
  EXPECT_EQ(bars[0], std::make_pair(10, 0));
  // The tallest bar fills the chart; the others are in proportion; each says its count.
  EXPECT_THAT(html, HasSubstr("data-hour=\"9\" data-calls=\"3\" x=\"463\" y=\"12\" "
                              "width=\"14\" height=\"84\""));
  // One call against a tallest bar of three gives 84 * 1 / 3 = 28 in height. Both bars stand on
  // the same base line: 12 + 84 = 96 and 68 + 28 = 96. Bars are 20 apart, so two hours earlier
  // moves x from 463 to 423.
  EXPECT_THAT(html, HasSubstr("data-hour=\"7\" data-calls=\"1\" x=\"423\" y=\"68\" "
                              "width=\"14\" height=\"28\""));
  // The count is centred over its bar, 463 + 14 / 2 = 470, and sits 2 above the bar's top at 12.
  // It is hidden from screen readers, which get the number from the table.
  EXPECT_THAT(html, HasSubstr("<text x=\"470\" y=\"10\" font-size=\"10\" text-anchor=\"middle\" "
                              "aria-hidden=\"true\">3</text>"));
  // The table says the same for screen readers.
  EXPECT_THAT(html, HasSubstr("<tr><th scope=\"row\">09:00\u201310:00</th><td>3</td></tr>"));
  EXPECT_THAT(html, HasSubstr("<tr><th scope=\"row\">07:00\u201308:00</th><td>1</td></tr>"));
  // An hour without calls keeps its row, so the table has the same hours as the chart.
  EXPECT_THAT(html, HasSubstr("<tr><th scope=\"row\">10:00\u201311:00</th><td>0</td></tr>"));
  EXPECT_THAT(html, HasSubstr("4 calls in the last 24 hours"));
}

TEST(RenderTodayTest, LatestTwentyCallsAndLinesNewestFirstEscaped) {
  support::FixedZone zone("CET-1");
  ActivityView view = ViewAt(kMidnight + 12h);
  // This call is 13 hours old and so within the last 24 hours; it is left out of the table because
  // twenty newer ones exist, not because of its age.
  view.records.push_back(Record(kMidnight - 1h, "yesterday", "x", "16/12/2026"));
  for (int i = 0; i < 25; ++i) {
    view.records.push_back(
        Record(kMidnight + 8h + std::chrono::minutes(i), "<" + std::to_string(i) + ">", "a&b"));
  }
  // With the nineteen lines added below this makes twenty, and the oldest of them still has to
  // appear in the list.
  view.lines.push_back({kMidnight - 1h + 5s, "Lost Connection"});
  for (int i = 1; i < 20; ++i) {
    view.lines.push_back(
        {kMidnight + 8h + std::chrono::seconds(i), "line <" + std::to_string(i) + ">"});
  }
  const std::string html = RenderToday(view);
  const std::size_t calls_at = html.find("id=\"latest-calls\"");
  // Stops here if the table is missing, since substr() throws when it is given npos as its start.
  ASSERT_NE(calls_at, std::string::npos);
  // The calls table is cut out on its own because the activity list below also holds "&lt;4&gt;",
  // in its "line <4>". Searched over the whole page, the check that call 4 is absent would fail.
  const std::string calls = html.substr(calls_at, html.find("</table>", calls_at) - calls_at);
  EXPECT_THAT(calls, HasSubstr("<tr><td>09:14:25</td><td>&lt;24&gt; \u2192 a&amp;b</td>"
                               "<td>00:01:15</td></tr>"));
  EXPECT_LT(calls.find("&lt;24&gt;"), calls.find("&lt;23&gt;"));
  // Calls 24 down to 5 are the twenty latest, so 5 is the last one in and 4 the first one out.
  EXPECT_THAT(calls, HasSubstr("&lt;5&gt;"));
  EXPECT_THAT(calls, Not(HasSubstr("&lt;4&gt;")));  // 20 shown
  EXPECT_THAT(calls, Not(HasSubstr("yesterday")));

  const std::size_t lines_at = html.find("<ol id=\"activity\"");
  ASSERT_NE(lines_at, std::string::npos);
  const std::string lines = html.substr(lines_at);
  EXPECT_THAT(lines, HasSubstr("<li>08:00:19 line &lt;19&gt;</li>"));
  EXPECT_LT(lines.find("line &lt;19&gt;"), lines.find("line &lt;1&gt;"));
  // A line of another day says its date.
  EXPECT_THAT(lines, HasSubstr("<li>16/12 23:00:05 Lost Connection</li>"));
}

TEST(RenderTodayTest, AFoldedRunSaysHowOftenAndUntilWhen) {
  support::FixedZone zone("CET-1");
  ActivityView view = ViewAt(kMidnight + 12h);
  // The third value counts the repeats after the first occurrence and the fourth is the time of
  // the last one. So 55 repeats read as 56 times, and 09:00:01 plus 28 minutes gives 09:28:01.
  view.lines = {
      {kMidnight + 9h, "Attempting Connection"},
      {kMidnight + 9h + 1s, "Not connected: Nothing answers", 55, kMidnight + 9h + 28min + 1s}};
  const std::string html = RenderToday(view);
  EXPECT_THAT(html, HasSubstr("<li>09:00:01 Not connected&#58; Nothing answers <span "
                              "class=\"repeats\">(56 times, the last at 09:28:01)</span></li>"));
  // A line that was not repeated gets no count and no second time: its item closes right after the
  // text.
  EXPECT_THAT(html, HasSubstr("<li>09:00:00 Attempting Connection</li>"));
}

// Log lines have their colons written as &#58;, which a browser shows as a colon but a search for
// "Error:" in the page source does not find. That text is thus left to the error paragraph, and
// the served page test relies on its absence to tell that a login was accepted.
TEST(RenderTodayTest, AnEarlierErrorLineIsNoErrorParagraph) {
  support::FixedZone zone("CET-1");
  ActivityView view = ViewAt(kMidnight + 12h);
  view.lines.push_back({kMidnight + 8h, "Error: Error: Authentication failed"});
  const std::string html = RenderToday(view);
  EXPECT_THAT(html, HasSubstr("<li>08:00:00 Error&#58; Error&#58; Authentication failed</li>"));
  EXPECT_THAT(html, Not(HasSubstr("Error:")));
}

// Control bytes from the exchange (an ESC that would recolour a terminal, a DEL, a line
// break) reach neither the page nor /calls.csv raw: they are shown escaped.
TEST(RenderTodayTest, ControlBytesFromTheExchangeAreShownEscaped) {
  support::FixedZone zone("CET-1");
  ActivityView view = ViewAt(kMidnight + 12h);
  // The raw bytes go into the record's `line` as well as its fields, so the table and the CSV are
  // both given unescaped input. A line break becomes \n and the other control bytes become \x with
  // two hex digits.
  const ActivityRecord record = Record(kMidnight + 9h, "\x1b[2J100", "a\nb\x7f");
  view.records.push_back(record);
  view.lines.push_back({kMidnight + 8h, "Error: \x1b]0;title\x07"});
  const std::string html = RenderToday(view);
  EXPECT_THAT(html, HasSubstr("<td>\\x1b[2J100 \u2192 a\\nb\\x7f</td>"));
  EXPECT_THAT(html, HasSubstr("<li>08:00:00 Error&#58; \\x1b]0;title\\x07</li>"));
  // Line breaks are allowed because the page's own markup may hold them. The cast matters where
  // char is signed: the bytes of the arrow in UTF-8 would be negative there and count as below
  // 0x20.
  for (char c : html) {
    EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f)
        << "control byte " << int(c) << " in the page";
  }
  // Both day bounds are left open, so the record passes unfiltered. Left raw, its line break would
  // split the one record over two rows of the file.
  EXPECT_EQ(CallsCsv({record}, std::nullopt, std::nullopt),
            std::string(kCallsCsvHeader) + "17/12/2026,09:14:25,\\x1b[2J100,a\\nb\\x7f,00:01:15\n");
}

TEST(RenderTodayTest, AnEarlierDaysCallSaysItsDateAndNoCallsSaysSo) {
  support::FixedZone zone("CET-1");
  // At 01:00 the last 24 hours lie mostly in yesterday. The call added below, two hours old, is
  // therefore listed, but needs its date because it is not from today.
  ActivityView view = ViewAt(kMidnight + 1h);
  EXPECT_THAT(RenderToday(view), HasSubstr("No calls recorded in the last 24 hours."));
  view.records.push_back(Record(kMidnight - 1h, "100", "200", "16/12/2026"));
  EXPECT_THAT(RenderToday(view), HasSubstr("<td>16/12/2026 09:14:25</td>"));
}

TEST(RenderTodayTest, TheStripShowsTheDaysPeriodsInWordsToo) {
  support::FixedZone zone("CET-1");
  ActivityView view = ViewAt(kMidnight + 12h);
  // The periods follow each other without gaps, from midnight to the view's `now`; each one starts
  // where the one before ends.
  view.periods = {
      {kMidnight, kMidnight + 6h, LinkState::kNotRunning},
      {kMidnight + 6h, kMidnight + 6h + 3s, LinkState::kNotConnected},
      {kMidnight + 6h + 3s, kMidnight + 10h + 15min, LinkState::kConnected},
      {kMidnight + 10h + 15min, kMidnight + 10h + 22min, LinkState::kNotConnected},
      {kMidnight + 10h + 22min, kMidnight + 12h, LinkState::kConnected},
  };
  // Set apart from the periods, whose connected stretches add up to 5 h 52 min 57 s. The 5 h 49
  // min expected below shows that the summary uses this field, and that 5 h 49 min 57 s is cut to
  // whole minutes, not rounded. The 7 calls likewise come from the field, as the view holds no
  // records.
  view.connected_today = 5h + 50min - 3s;
  view.calls_today = 7;
  const std::string html = RenderToday(view);
  // A quarter of the day is a quarter of the strip's 480 pixels.
  EXPECT_THAT(html,
              HasSubstr("<rect class=\"period\" data-state=\"Belvoran not running\" x=\"0.0\" "
                        "y=\"0\" width=\"120.0\""));
  // The period starts 3 s after 06:00. At 20 pixels an hour this adds less than 0.02 to x, which
  // is lost at one decimal.
  EXPECT_THAT(html, HasSubstr("data-state=\"Connected\" x=\"120.0\""));
  EXPECT_THAT(html, HasSubstr("<li>10:15\u201310:22 Not connected (7 min)</li>"));
  // 06:00:03 to 10:15 is 4 h 14 min 57 s, again cut to the minute.
  EXPECT_THAT(html, HasSubstr("<li>06:00\u201310:15 Connected (4 h 14 min)</li>"));
  // A period under a minute gives its length in seconds, since its two clock times can read the
  // same.
  EXPECT_THAT(html, HasSubstr("<li>06:00\u201306:00 Not connected (3 s)</li>"));
  EXPECT_THAT(html, HasSubstr("Connected today: 5 h 49 min \u00b7 7 calls recorded today"));
}

// A connection that keeps dropping, and retries that keep failing, are one line with their
// count; the time nothing was configured has its own words and colour. The strip still draws
// every period.
TEST(RenderTodayTest, DropsAndRetriesFoldIntoOneLineWithTheirCount) {
  support::FixedZone zone("CET-1");
  ActivityView view = ViewAt(kMidnight + 12h);
  const base::WallTime nine = kMidnight + 9h;
  view.periods = {{kMidnight, nine, LinkState::kNotConfigured}};
  base::WallTime at = nine;
  std::uint64_t attempts = 0;
  // 09:00 to 09:40: four attempts fail, then twenty connections last 2 s each.
  view.periods.push_back({at, at + 2min, LinkState::kNotConnected, 4});
  attempts += 4;
  at += 2min;
  // Each round takes 114 s: 2 s connected, then 112 s not connected with one attempt. Twenty
  // rounds take 2280 s, or 38 minutes, so `at` moves from 09:02 to 09:40 and the attempts reach 4
  // + 20 = 24.
  for (int i = 0; i < 20; ++i) {
    view.periods.push_back({at, at + 2s, LinkState::kConnected, 0});
    view.periods.push_back({at + 2s, at + 114s, LinkState::kNotConnected, 1});
    attempts += 1;
    at += 114s;
  }
  view.periods.push_back({at, kMidnight + 12h, LinkState::kConnected, 0});
  const std::vector<activity::LinkPeriod> listed = ListedPeriods(view.periods);
  // The 41 periods between 09:00 and 09:40 become one entry, with the unconfigured time before it
  // and the lasting connection after it. The fold keeps the first start and the last end and adds
  // up the attempts.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].state, LinkState::kNotConnected);
  EXPECT_EQ(listed[1].from, nine);
  EXPECT_EQ(listed[1].to, at);
  EXPECT_EQ(listed[1].attempts, attempts);

  const std::string html = RenderToday(view);
  EXPECT_THAT(html, HasSubstr("<li>00:00\u201309:00 Not configured (9 h 00 min)</li>"));
  EXPECT_THAT(html, HasSubstr("<li>09:00\u201309:40 Not connected (40 min), 24 attempts</li>"));
  EXPECT_THAT(html, HasSubstr("<li>09:40\u201312:00 Connected (2 h 20 min)</li>"));
  EXPECT_THAT(html, HasSubstr("data-state=\"Not configured\" x=\"0.0\""));
  std::size_t connected_rects = 0;
  // Starting the search with data-state=" keeps "Not connected" from matching. Each search resumes
  // one past the last hit, or it would find the same one for ever.
  for (std::size_t i = html.find("data-state=\"Connected\""); i != std::string::npos;
       i = html.find("data-state=\"Connected\"", i + 1)) {
    ++connected_rects;
  }
  // The twenty short connections and the lasting one are each drawn, so folding applies to the
  // listed text and not to the strip.
  EXPECT_EQ(connected_rects, 21u);
  // A connection of a minute or more is listed on its own.
  const std::vector<activity::LinkPeriod> kept = ListedPeriods({
      {nine, nine + 1min, LinkState::kNotConnected, 2},
      {nine + 1min, nine + 2min, LinkState::kConnected, 0},
      {nine + 2min, nine + 3min, LinkState::kNotConnected, 2},
  });
  // The connection in the middle lasts exactly one minute, which is the limit, so it already
  // stands alone and keeps the failures around it apart.
  EXPECT_EQ(kept.size(), 3u);
}

// A day becomes year * 10000 + month * 100 + day, as in 2026 * 10000 + 1200 + 17 = 20261217, so
// comparing two such numbers compares the dates.
TEST(ParseDayTest, OnlyRealDaysOfTheForm) {
  EXPECT_EQ(ParseDay("2026-12-17"), 20261217);
  EXPECT_EQ(ParseDay("2024-02-29"), 20240229);
  // 2026 is no leap year, so its 29 February is refused while that of 2024 passes. The last entry
  // shows that the whole text must fit the form: a trailing blank is not dropped.
  for (const char* bad : {"", "2026-12-7", "2026/12/17", "17-12-2026", "2026-13-01", "2026-02-29",
                          "2026-12-1x", "20261217", "2026-12-17 "}) {
    EXPECT_FALSE(ParseDay(bad).has_value()) << bad;
  }
}

// --- the day's paths ---------------------------------------------------------------------

constexpr char kAddress[] = "127.0.0.1:43210";

// Puts the page's own address in front of the given headers. DaySetup uses the same address, so
// such a request meets the Host rule, and a test can break one other rule at a time.
std::vector<std::pair<std::string, std::string>> Own(
    std::vector<std::pair<std::string, std::string>> more = {}) {
  more.insert(more.begin(), {"host", kAddress});
  return more;
}

// A service with the day's view at noon and these records, and a connected status.
class DayService final : public PageService {
 public:
  explicit DayService(std::vector<ActivityRecord> records) : records_(std::move(records)) {}

  settings::Config Config() const override { return {}; }
  base::MaybeError Error() const override { return std::nullopt; }
  void SetConfig(const settings::Config&) override {}
  service::StatusReport Status() const override {
    service::StatusReport r;
    r.state = service::ServiceState::kConnected;
    return r;
  }
  // The view has no records, so calls given to this service can be reached through RecordedCalls
  // but do not show up in the Today part.
  ActivityView Today() const override { return ViewAt(kMidnight + 12h); }
  // The time argument is ignored and the full list handed over, so the filtering by day that the
  // CSV test sees is done by the caller.
  base::Result<activity::RecordReader> RecordedCalls(std::optional<base::WallTime>) const override {
    return activity::RecordReader::Of(records_);
  }

 private:
  std::vector<ActivityRecord> records_;
};

// The page with the day's view, and without the status unless asked for.
PageSetup DaySetup(bool status = false) {
  return PageSetup{.address = kAddress, .token = "t", .status = status, .today = true};
}

// Compares names with exact case and returns the first match. A missing header gives an empty
// string, which fails a comparison with an expected value.
std::string Header(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

TEST(CallsCsvTest, RecordLinesUnderAHeaderFilteredByDay) {
  // The last record was written on 18 December but its date text says 1 January 2027. The range
  // from 18 to 31 December expects no lines, so the filter has to go by the record's date text and
  // not by `when`.
  const std::vector<ActivityRecord> records = {
      Record(kMidnight - 48h, "100", "200", "15/12/2026"),
      Record(kMidnight - 24h, "\"12,34\"", "200", "16/12/2026"),
      Record(kMidnight, "102", "200", "17/12/2026"),
      Record(kMidnight + 24h, "103", "200", "01/01/2027"),
  };
  struct Case {
    std::string target;
    int status;
    std::vector<std::string> callers;  // whose lines the answer holds, in order
  };
  // Both bounds include their own day, and either may be left out. A bound that is present but
  // empty is refused, not taken as left out, and so is a range that ends before it starts.
  const Case cases[] = {
      {"/calls.csv", 200, {"100", "\"12,34\"", "102", "103"}},
      {"/calls.csv?from=2026-12-16", 200, {"\"12,34\"", "102", "103"}},
      {"/calls.csv?to=2026-12-16", 200, {"100", "\"12,34\""}},
      {"/calls.csv?from=2026-12-16&to=2026-12-17", 200, {"\"12,34\"", "102"}},
      {"/calls.csv?from=2026-12-31&to=2027-01-01", 200, {"103"}},
      {"/calls.csv?from=2026-12-18&to=2026-12-31", 200, {}},
      {"/calls.csv?from=2026-12-32", 400, {}},
      {"/calls.csv?to=yesterday", 400, {}},
      {"/calls.csv?from=", 400, {}},
      {"/calls.csv?from=2026-12-17&to=2026-12-16", 400, {}},
  };
  DayService day(records);
  for (const Case& c : cases) {
    const HttpResponse response =
        ServePage(PageRequest("GET", c.target, {}, {}, Own()), day, DaySetup());
    EXPECT_EQ(response.status, c.status) << c.target;
    // Checked before the status is looked at, so a refusal has to carry it as well.
    EXPECT_EQ(Header(response, "Cache-Control"), "no-store") << c.target;
    if (c.status != 200) {
      EXPECT_EQ(Header(response, "Content-Type"), "text/plain; charset=utf-8") << c.target;
      continue;
    }
    EXPECT_EQ(Header(response, "Content-Type"), "text/csv; charset=utf-8") << c.target;
    std::string want(kCallsCsvHeader);
    // The callers are all different, so each name adds one record's line, in the order the row
    // lists them.
    for (const std::string& caller : c.callers) {
      for (const ActivityRecord& r : records) {
        if (r.caller == caller) want += r.line + "\n";
      }
    }
    EXPECT_TRUE(response.body.empty()) << c.target;  // streamed, never built whole
    EXPECT_EQ(support::ResponseBody(response), want) << c.target;
  }
  // The expected bodies above are built from this constant and would follow a change to it
  // unnoticed, so its text is pinned here.
  EXPECT_EQ(kCallsCsvHeader, "Date,Time,Caller,Other Party,Duration\n");
}

TEST(DayPathsTest, FollowThePageRules) {
  struct Case {
    std::string name;
    web::HttpRequest request;
    int status;
    std::string content_type;  // of a 200 answer
  };
  // Requests made with Own() carry the right Host, so a 403 among them comes from the one header
  // added. The "no host" row leaves Own() out, and the rebinding row gives a Host with the right
  // port but another name.
  const Case cases[] = {
      {"today", PageRequest("GET", "/today", {}, {}, Own()), 200, "text/html; charset=utf-8"},
      {"today's script",
       PageRequest("GET", "/today.js", {}, {}, Own({{"sec-fetch-site", "same-origin"}})), 200,
       "text/javascript; charset=utf-8"},
      {"calls", PageRequest("HEAD", "/calls.csv", {}, {}, Own()), 200, "text/csv; charset=utf-8"},
      {"typed into the address bar",
       PageRequest("GET", "/calls.csv", {}, {}, Own({{"sec-fetch-site", "none"}})), 200,
       "text/csv; charset=utf-8"},
      {"no host", PageRequest("GET", "/calls.csv"), 403, {}},
      {"foreign host name (DNS rebinding)",
       PageRequest("GET", "/calls.csv", {}, {}, {{"host", "evil.example:43210"}}),
       403,
       {}},
      {"foreign origin",
       PageRequest("GET", "/calls.csv", {}, {}, Own({{"origin", "http://evil.example"}})),
       403,
       {}},
      {"cross-site",
       PageRequest("GET", "/calls.csv", {}, {}, Own({{"sec-fetch-site", "cross-site"}})),
       403,
       {}},
      {"cross-site today",
       PageRequest("GET", "/today", {}, {}, Own({{"sec-fetch-site", "same-site"}})),
       403,
       {}},
      {"other methods get the page", PageRequest("POST", "/calls.csv", {}, {}, Own()), 200,
       "text/html; charset=utf-8"},
  };
  DayService day({});
  for (const Case& c : cases) {
    const HttpResponse response = ServePage(c.request, day, DaySetup());
    EXPECT_EQ(response.status, c.status) << c.name;
    // Asked of refused answers as well as served ones.
    EXPECT_EQ(Header(response, "X-Frame-Options"), "DENY") << c.name;
    if (c.status == 200) {
      EXPECT_EQ(Header(response, "Content-Type"), c.content_type) << c.name;
    }
  }
  // /today is the page's section alone.
  const HttpResponse today =
      ServePage(PageRequest("GET", "/today", {}, {}, Own()), day, DaySetup());
  // The answer starts with the section itself, with no document head before it.
  EXPECT_TRUE(today.body.starts_with("<section id=\"today\"")) << today.body;
}

TEST(DayPathsTest, ThePageHoldsTheTodayPartAfterTheSettingsOnlyWithTheDaysView) {
  DayService day({});
  // The status is switched on so that its paragraph exists and its place can be compared.
  PageSetup setup = DaySetup(/*status=*/true);
  const std::string page = ServePage(PageRequest("GET", "/", {}, {}, Own()), day, setup).body;
  const std::size_t status = page.find("<p id=\"status\">");
  const std::size_t today = page.find("<section id=\"today\"");
  const std::size_t form = page.find("<form");
  // One check for presence is enough: find() gives npos, the largest value, for missing text, so a
  // missing status or form fails one of the two comparisons below.
  ASSERT_NE(today, std::string::npos);
  // The state, then the settings (what a user comes to change), then the day.
  EXPECT_LT(status, form);
  EXPECT_LT(form, today);
  EXPECT_THAT(page, HasSubstr("<script src=\"/today.js\" defer></script>"));

  // The same service still offers its view of the day; the setup alone decides whether the page
  // shows it and answers its paths.
  setup.today = false;
  const std::string plain = ServePage(PageRequest("GET", "/", {}, {}, Own()), day, setup).body;
  EXPECT_THAT(plain, Not(HasSubstr("<section id=\"today\"")));
  EXPECT_THAT(plain, Not(HasSubstr("today.js")));
  EXPECT_THAT(plain, Not(HasSubstr("calls.csv")));
  // Without the day's view, its paths are the page like any other.
  const HttpResponse csv = ServePage(PageRequest("GET", "/calls.csv", {}, {}, Own()), day, setup);
  // The path is not an error: the answer is the HTML page in place of the CSV.
  EXPECT_EQ(Header(csv, "Content-Type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace page
