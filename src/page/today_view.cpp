/*
 * Turns an activity view, already gathered by the caller, into HTML text, and does the related day
 * parsing and CSV output. RenderToday starts the section and passes one string through four Append
 * helpers, which add the chart, the strip, the calls table and the activity list in that order.
 * CallsPerHour and ListedPeriods do the counting and merging first, so the helpers mostly format.
 * The CSV functions share the YYYYMMDD number that ParseDay produces, which lets days be compared
 * as plain integers. Nothing here keeps state between calls.
 */
#include "page/today_view.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "base/text.hpp"
#include "page/page.hpp"

namespace page {

using namespace std::chrono_literals;
using activity::ActivityRecord;
using activity::ActivityView;
using activity::LinkState;

namespace {

constexpr int kChartWidth = 480;
// 480 / 24 gives exactly 20 units an hour. The division is in integers, so a width that is not a
// multiple of 24 would leave a gap at the right.
constexpr int kBarSlot = kChartWidth / 24;
// Must stay below kBarSlot: the 6 units left over are split into 3 on each side of a bar.
constexpr int kBarWidth = 14;
constexpr int kChartTop = 12;     // room for the tallest bar's count
constexpr int kChartBottom = 96;  // the bars' base line
// The 18 units below the base line hold the hour labels, whose text sits at 114 - 4 = 110.
constexpr int kChartHeight = 114;
constexpr int kStripHeight = 18;

// Formats up to three numbers. A format may use fewer, since printf ignores surplus arguments,
// which is why callers with one number pass a 0. Text over 31 bytes is cut short, so keep formats
// brief.
std::string Fixed(const char* format, int a, int b, int c = 0) {
  char text[32];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

std::string HourMinute(base::WallTime when) {
  const base::LocalTime t = base::ToLocal(when);
  return Fixed("%02d:%02d", t.hour, t.minute);
}

// "09:07:03" on the view's day, "16/12 23:59:10" on another.
std::string WhenShown(base::WallTime when, const ActivityView& view) {
  const base::LocalTime t = base::ToLocal(when);
  std::string text;
  // The day is half open: midnight at its start belongs to it, the instant 24 hours later does not
  // and gets the date in front.
  if (when < view.day_start || when >= view.day_start + 24h) {
    text = Fixed("%02d/%02d ", t.day, t.month);
  }
  return text + Fixed("%02d:%02d:%02d", t.hour, t.minute, t.second);
}

// "9 h 07 min", "5 min", "40 s".
std::string Lasting(base::Nanos length) {
  // Rounds down at each step: 119 s gives "1 min", and 32860 s is 547 whole minutes, so 547 / 60
  // and 547 % 60 give "9 h 07 min".
  const auto secs = std::chrono::floor<std::chrono::seconds>(length).count();
  if (secs < 60) return std::to_string(secs) + " s";
  const auto minutes = secs / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  return Fixed("%d h %02d min", static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
}

// The words go into the markup unescaped, both as an attribute and as text, so they must stay free
// of quotes, ampersands and angle brackets.
std::string_view StateWords(LinkState state) {
  switch (state) {
    case LinkState::kConnected:
      return "Connected";
    case LinkState::kNotConnected:
      return "Not connected";
    case LinkState::kNotRunning:
      return "Belvoran not running";
    case LinkState::kNotConfigured:
      return "Not configured";
  }
  // Reached only by a value outside the four enumerators. With no default case, a compiler can
  // warn when a new state is not handled.
  return {};
}

std::string_view StateColour(LinkState state) {
  switch (state) {
    case LinkState::kConnected:
      return "#2e8b57";
    case LinkState::kNotConnected:
      return "#c0392b";
    case LinkState::kNotRunning:
      return "#b0b0b0";
    case LinkState::kNotConfigured:
      return "#7b8aa6";
  }
  return {};
}

std::string CallsWord(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " call" : " calls"); }

// DD/MM/YYYY of a record as YYYYMMDD.
int RecordDay(const ActivityRecord& record) {
  const std::string& d = record.date;
  if (d.size() != 10) return 0;
  return std::atoi(d.substr(6, 4).c_str()) * 10000 + std::atoi(d.substr(3, 2).c_str()) * 100 +
         std::atoi(d.substr(0, 2).c_str());
}

// Kept in the page for screen readers, out of sight.
constexpr std::string_view kOutOfSight =
    "position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);"
    "white-space:nowrap";

void AppendChart(std::string& html, const ActivityView& view) {
  // The chart and the hidden table are both written from this one vector, so their counts agree.
  const std::vector<HourBar> bars = CallsPerHour(view);
  // The scale needs the highest count before the first bar is drawn, hence a separate pass; the
  // total goes into the description.
  std::uint64_t most = 0, total = 0;
  for (const HourBar& bar : bars) {
    most = std::max(most, bar.calls);
    total += bar.calls;
  }
  html += "<h3 id=\"chart-title\">Calls recorded per hour, last 24 hours</h3>\n";
  html += "<svg id=\"calls-chart\" role=\"img\" aria-labelledby=\"chart-title chart-sum\" width=\"";
  html += std::to_string(kChartWidth) + "\" height=\"" + std::to_string(kChartHeight) +
          "\" viewBox=\"0 0 " + std::to_string(kChartWidth) + " " + std::to_string(kChartHeight) +
          "\">\n";
  html += "<desc id=\"chart-sum\">" + CallsWord(total) +
          " in the last 24 hours; the table that follows gives each hour.</desc>\n";
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const HourBar& bar = bars[i];
    const int full = kChartBottom - kChartTop;
    // Scales to the busiest hour, which fills all 84 units: with 7 as the most, 3 calls give 3 *
    // 84 / 7 = 36, so the bar's top is at 96 - 36 = 60. The test for 0 avoids a division by zero
    // when no hour has calls. A small count beside a very large one can round down to height 0.
    const int height =
        most == 0 ? 0 : static_cast<int>((bar.calls * static_cast<std::uint64_t>(full)) / most);
    const int x = static_cast<int>(i) * kBarSlot + (kBarSlot - kBarWidth) / 2;
    html += "<rect class=\"bar\" data-hour=\"" + std::to_string(bar.hour) + "\" data-calls=\"" +
            std::to_string(bar.calls) + "\" x=\"" + std::to_string(x) + "\" y=\"" +
            std::to_string(kChartBottom - height) + "\" width=\"" + std::to_string(kBarWidth) +
            "\" height=\"" + std::to_string(height) + "\" fill=\"#2a6fb0\"><title>" +
            Fixed("%02d:00\u2013%02d:00: ", bar.hour, (bar.hour + 1) % 24) + CallsWord(bar.calls) +
            "</title></rect>\n";
    // The count is written even when the bar's height rounds to 0, so an hour with calls still
    // shows. Empty hours get no number.
    if (bar.calls > 0) {
      html += "<text x=\"" + std::to_string(x + kBarWidth / 2) + "\" y=\"" +
              std::to_string(kChartBottom - height - 2) +
              "\" font-size=\"10\" text-anchor=\"middle\" aria-hidden=\"true\">" +
              std::to_string(bar.calls) + "</text>\n";
    }
    // Chosen by clock hour and not by position, so the labels read 00, 03, 06 and so on, and move
    // along with the bars as the day goes on.
    if (bar.hour % 3 == 0) {
      html += "<text x=\"" + std::to_string(x + kBarWidth / 2) + "\" y=\"" +
              std::to_string(kChartHeight - 4) +
              "\" font-size=\"11\" text-anchor=\"middle\" aria-hidden=\"true\">" +
              Fixed("%02d", bar.hour, 0) + "</text>\n";
    }
  }
  html += "<line x1=\"0\" y1=\"" + std::to_string(kChartBottom) + "\" x2=\"" +
          std::to_string(kChartWidth) + "\" y2=\"" + std::to_string(kChartBottom) +
          "\" stroke=\"#555\"/>\n</svg>\n";

  html += "<table id=\"calls-per-hour\" style=\"";
  html += kOutOfSight;
  html += "\">\n<caption>Calls recorded per hour, last 24 hours</caption>\n";
  html += "<tr><th scope=\"col\">Hour</th><th scope=\"col\">Calls</th></tr>\n";
  for (const HourBar& bar : bars) {
    html += "<tr><th scope=\"row\">" +
            Fixed("%02d:00\u2013%02d:00", bar.hour, (bar.hour + 1) % 24) + "</th><td>" +
            std::to_string(bar.calls) + "</td></tr>\n";
  }
  html += "</table>\n";
}

void AppendStrip(std::string& html, const ActivityView& view) {
  html += "<h3 id=\"strip-title\">Connection today</h3>\n";
  html += "<svg id=\"connection-strip\" role=\"img\" aria-labelledby=\"strip-title\" width=\"";
  html += std::to_string(kChartWidth) + "\" height=\"" + std::to_string(kStripHeight + 16) +
          "\" viewBox=\"0 0 " + std::to_string(kChartWidth) + " " +
          std::to_string(kStripHeight + 16) + "\">\n";
  html += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(kChartWidth) + "\" height=\"" +
          std::to_string(kStripHeight) + "\" fill=\"none\" stroke=\"#ccc\"/>\n";
  const double day = std::chrono::duration<double>(24h).count();
  // Maps a time to a place on the strip: 06:00 is a quarter of the day, so 0.25 * 480 = 120. Times
  // outside the day are clamped to an edge, so a period that began before midnight is drawn from
  // 0.
  auto x_of = [&](base::WallTime when) {
    const double into = std::chrono::duration<double>(when - view.day_start).count();
    return std::clamp(into / day, 0.0, 1.0) * kChartWidth;
  };
  char number[32];
  // Draws the periods unmerged, unlike the list further down.
  for (const activity::LinkPeriod& period : view.periods) {
    const double x = x_of(period.from);
    std::snprintf(number, sizeof number, "%.1f", x);
    std::string rect = "<rect class=\"period\" data-state=\"";
    rect += StateWords(period.state);
    rect += "\" x=\"";
    rect += number;
    // The buffer is used again for the width, so the x in it must already have been appended. One
    // second is about 0.006 units wide; the minimum of 0.5 keeps such a period visible.
    std::snprintf(number, sizeof number, "%.1f", std::max(x_of(period.to) - x, 0.5));
    rect += "\" y=\"0\" width=\"";
    rect += number;
    rect += "\" height=\"" + std::to_string(kStripHeight) + "\" fill=\"";
    rect += StateColour(period.state);
    rect += "\"><title>";
    rect += StateWords(period.state);
    rect += " " + HourMinute(period.from) + "\u2013" + HourMinute(period.to) + "</title></rect>\n";
    html += rect;
  }
  for (int hour = 0; hour <= 24; hour += 6) {
    // The labels are centred on their x, so the outer two are moved in to 8 and 472; at 0 and 480
    // half of each would fall outside the drawing.
    const int x = std::clamp(hour * kChartWidth / 24, 8, kChartWidth - 8);
    html += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(kStripHeight + 13) +
            "\" font-size=\"11\" text-anchor=\"middle\" aria-hidden=\"true\">" +
            Fixed("%02d", hour, 0) + "</text>\n";
  }
  html += "</svg>\n<ul id=\"connection-periods\">\n";
  // Uses the merged periods, so a line here can cover several rectangles of the strip.
  for (const activity::LinkPeriod& period : ListedPeriods(view.periods)) {
    html += "<li>" + HourMinute(period.from) + "\u2013" + HourMinute(period.to) + " ";
    html += StateWords(period.state);
    html += " (" + Lasting(period.to - period.from) + ")";
    if (period.state == LinkState::kNotConnected && period.attempts > 1) {
      html += ", " + std::to_string(period.attempts) + " attempts";
    }
    html += "</li>\n";
  }
  html += "</ul>\n";
  // The total comes from the view and not from the list, so brief connections folded away above do
  // not alter it.
  html += "<p id=\"connected-today\">Connected today: " + Lasting(view.connected_today) +
          " \u00b7 " + CallsWord(view.calls_today) + " recorded today</p>\n";
}

void AppendLatestCalls(std::string& html, const ActivityView& view) {
  html += "<table id=\"latest-calls\">\n<caption>Latest calls, newest first</caption>\n";
  html +=
      "<tr><th scope=\"col\">Answered</th><th scope=\"col\">Caller \u2192 other party</th>"
      "<th scope=\"col\">Duration</th></tr>\n";
  // Written in the same DD/MM/YYYY form as a record's date, so that a plain string comparison
  // decides whether the date can be left out.
  const std::string today = [&] {
    const base::LocalTime t = base::ToLocal(view.now);
    char text[16];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d", t.day, t.month, t.year);
    return std::string(text);
  }();
  std::size_t shown = 0;
  // Walks backwards: newest first depends on the view holding its records oldest first. Stops
  // after kActivityShown rows.
  for (auto it = view.records.rbegin();
       it != view.records.rend() && shown < activity::kActivityShown; ++it, ++shown) {
    const std::string answered = it->date == today ? it->time : it->date + " " + it->time;
    html += "<tr><td>" + EscapeHtml(answered) + "</td><td>" +
            EscapeHtml(base::EscapeControls(it->caller)) + " \u2192 " +
            EscapeHtml(base::EscapeControls(it->other)) + "</td><td>" + EscapeHtml(it->duration) +
            "</td></tr>\n";
  }
  if (shown == 0) {
    html += "<tr><td colspan=\"3\">No calls recorded in the last 24 hours.</td></tr>\n";
  }
  html += "</table>\n";
}

// A status line's text for the list: escaped (control bytes from the exchange made visible),
// and its colons written as character references (shown the same). The page's only literal "Error:"
// stays its error paragraph's label, which the page's tests look for in the markup to tell whether
// an error is shown; an earlier "Error: ..." line in the history is no error in force.
std::string EscapeLineText(std::string_view text) {
  std::string out;
  // Colons are replaced after the HTML escaping. The other way round, the ampersand of the
  // reference would itself be escaped and the reader would see "&#58;".
  for (char c : EscapeHtml(base::EscapeControls(text))) {
    if (c == ':') {
      out += "&#58;";
    } else {
      out += c;
    }
  }
  return out;
}

void AppendActivity(std::string& html, const ActivityView& view) {
  html += "<h3 id=\"activity-title\">Activity, newest first</h3>\n";
  html += "<ol id=\"activity\" aria-labelledby=\"activity-title\" reversed>\n";
  for (auto it = view.lines.rbegin(); it != view.lines.rend(); ++it) {
    std::string text = it->text;
    // A record's entry is shown without its record line, which the calls table has.
    if (std::optional<ActivityRecord> record = activity::ParseRecord(*it)) {
      // Built from raw record fields; the escaping happens below, where every entry's text passes
      // through EscapeLineText.
      text = "Call recorded: " + record->file + ": " + record->caller + " \u2192 " + record->other +
             " (" + record->duration + ")";
    }
    html += "<li>" + EscapeHtml(WhenShown(it->when, view)) + " " + EscapeLineText(text);
    if (it->repeats > 0) {
      // repeats counts the occurrences after the first, so 2 is shown as "3 times".
      html += " <span class=\"repeats\">(" + std::to_string(it->repeats + 1) +
              " times, the last at " + EscapeHtml(WhenShown(it->until, view)) + ")</span>";
    }
    html += "</li>\n";
  }
  html += "</ol>\n";
  if (view.skipped > 0) {
    html += "<p>" + std::to_string(view.skipped) + (view.skipped == 1 ? " entry" : " entries") +
            " could not be written to the activity log.</p>\n";
  }
}

}  // namespace

// Makes one pass, either adding a period, folding it into the last listed one, or dropping it and
// keeping its attempts. Example: not connected 09:00-09:10 with 3 attempts, connected for 30 s
// with none, then not connected until 09:20 with 2, gives one entry, 09:00-09:20 with 5 attempts.
std::vector<activity::LinkPeriod> ListedPeriods(const std::vector<activity::LinkPeriod>& periods) {
  std::vector<activity::LinkPeriod> listed;
  std::uint64_t carried = 0;  // attempts of a period too short to list, for the next
  for (std::size_t i = 0; i < periods.size(); ++i) {
    activity::LinkPeriod period = periods[i];
    // Takes over the attempts and clears them in one step, so they are counted once. If this
    // period is also too short to list, they are carried on again with its own.
    period.attempts += std::exchange(carried, 0);
    // Less than a second (the start before the settings are read, say) is no period to list;
    // its attempts count with the listed period before it.
    if (period.to - period.from < std::chrono::seconds(1) && i + 1 < periods.size()) {
      if (listed.empty()) {
        carried = period.attempts;
      } else {
        listed.back().attempts += period.attempts;
      }
      continue;
    }
    // A short connection between two stretches of not connected is part of them.
    const bool brief_connection =
        period.state == LinkState::kConnected && period.to - period.from < kBriefConnection &&
        i > 0 && i + 1 < periods.size() && periods[i - 1].state == LinkState::kNotConnected &&
        periods[i + 1].state == LinkState::kNotConnected;
    // Also joins two stretches of not connected when the period between them was dropped as too
    // short: the end moves forward over the gap.
    if (!listed.empty() && listed.back().state == LinkState::kNotConnected &&
        (brief_connection || period.state == LinkState::kNotConnected)) {
      listed.back().to = period.to;
      listed.back().attempts += period.attempts;
      continue;
    }
    listed.push_back(period);
  }
  return listed;
}

std::vector<HourBar> CallsPerHour(const ActivityView& view) {
  const base::LocalTime now = base::ToLocal(view.now);
  const auto whole = std::chrono::floor<std::chrono::seconds>(view.now);
  // Goes back to the start of the local hour by taking off local minutes and seconds, which also
  // holds where the offset from UTC is not a whole hour. At 14:37:25 this is 14:00:00, and the
  // first bar starts at 15:00 the day before.
  const base::WallTime this_hour(whole - std::chrono::minutes(now.minute) -
                                 std::chrono::seconds(now.second));
  const base::WallTime first = this_hour - 23h;
  std::vector<HourBar> bars;
  for (int i = 0; i < 24; ++i) {
    // Steps in elapsed hours and asks for the local hour of each start. When the clocks change, an
    // hour's label can thus repeat or be missing, but there are still 24 bars.
    const base::WallTime start = first + std::chrono::hours(i);
    bars.push_back({start, base::ToLocal(start).hour, 0});
  }
  for (const ActivityRecord& record : view.records) {
    if (record.when < first || record.when > view.now) continue;
    // With the first bar at 15:00 yesterday, a record at 09:07:03 today lies 18 whole hours later
    // and counts in bar 18. The range check below guards the vector access.
    const auto index = std::chrono::floor<std::chrono::hours>(record.when - first).count();
    if (index >= 0 && index < 24) ++bars[static_cast<std::size_t>(index)].calls;
  }
  return bars;
}

std::string RenderToday(const ActivityView& view) {
  // The script finds this element by its id in both the page and the fetched reply, so all four
  // parts must stay inside it.
  std::string html = "<section id=\"today\" aria-labelledby=\"today-title\">\n";
  html += "<h2 id=\"today-title\">Today</h2>\n";
  AppendChart(html, view);
  AppendStrip(html, view);
  AppendLatestCalls(html, view);
  AppendActivity(html, view);
  html += "</section>\n";
  return html;
}

base::Result<int> ParseDay(std::string_view text) {
  // Returns -1 at the first character that is not a digit. It reads without a bounds check, so the
  // length test must come before any call.
  auto digits = [&](std::size_t at, std::size_t n) {
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
    return base::Fail("not a date of the form YYYY-MM-DD: " + std::string(text));
  }
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // The sign tests are needed besides ok(): -1 is a valid chrono year, and the chrono month or day
  // made from a converted -1 has an unspecified value. ok() then rejects dates such as 2026-02-30,
  // which have the right form but do not exist.
  if (year < 0 || month < 0 || day < 0 || !ymd.ok()) {
    return base::Fail("not a date of the form YYYY-MM-DD: " + std::string(text));
  }
  return year * 10000 + month * 100 + day;
}

std::string CallsCsvLine(const ActivityRecord& record, std::optional<int> from,
                         std::optional<int> to) {
  const int day = RecordDay(record);
  // Both bounds are inclusive. A record whose day came out as 0 is left out when there is a lower
  // bound, but kept when there is none.
  if ((from && day < *from) || (to && day > *to)) return {};
  std::string line = base::EscapeControls(record.line);
  // Added after the escaping, because the line feed is a control byte too.
  line += '\n';
  return line;
}

std::string CallsCsv(const std::vector<ActivityRecord>& records, std::optional<int> from,
                     std::optional<int> to) {
  std::string csv(kCallsCsvHeader);
  // A record outside the bounds yields an empty string and adds nothing. The header stays even
  // when no record matches.
  for (const ActivityRecord& record : records) csv += CallsCsvLine(record, from, to);
  return csv;
}

// The next fetch is scheduled only once the last has ended, well or badly, so requests do not
// overlap and a failure does not stop the refreshing. The section is looked up anew each time
// because replaceWith puts a different element in the page. A failed reply, or one without the
// section, leaves the old content in place.
const std::string_view kTodayScript = R"js("use strict";
(function () {
  if (!document.getElementById("today")) return;
  const kRefresh = 2000;
  async function refresh() {
    try {
      const response = await fetch("/today", {cache: "no-store"});
      const section = document.getElementById("today");
      if (response.ok && section) {
        const html = await response.text();
        const fresh = new DOMParser().parseFromString(html, "text/html").getElementById("today");
        if (fresh) section.replaceWith(fresh);
      }
    } catch (e) {
      // The status block says when Belvoran does not answer.
    }
    setTimeout(refresh, kRefresh);
  }
  setTimeout(refresh, kRefresh);
})();
)js";

}  // namespace page
