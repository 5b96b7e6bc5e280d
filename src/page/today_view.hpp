// The page's "Today" part, drawn from the activity log (activity/activity_log.hpp): calls recorded
// per hour over the last 24 hours as a bar chart (inline SVG, with the counts as a table for
// screen readers), the connection's state since midnight as a strip (with its periods in
// words), the latest calls and the latest activity lines. All of it is rendered here, so it
// reads without scripts; /today.js only fetches it again (GET /today) and puts it in place.
//
// Also GET /calls.csv: the records the activity log holds, in the record's own line format.
//
// Pure functions of their arguments: safe to call from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_log.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace page {

// One hour of the chart: its start, its local hour (0-23), and the records written in it.
struct HourBar {
  base::WallTime start;
  int hour = 0;
  std::uint64_t calls = 0;
  friend bool operator==(const HourBar&, const HourBar&) = default;
};

// The 24 hours that end with the current one (which is the last), oldest first.
std::vector<HourBar> CallsPerHour(const activity::ActivityView& view);

// A connection that lasts less than this between two stretches of not connected is no
// connection to list: the periods' list folds it into them.
inline constexpr base::Nanos kBriefConnection = std::chrono::minutes(1);

// The connection's periods as the list says them: a connection that keeps dropping, with its
// brief connections and the attempts between them, is one stretch of not connected with its
// count of attempts; a period of less than a second (but the last) is not listed. The strip
// draws every period.
std::vector<activity::LinkPeriod> ListedPeriods(const std::vector<activity::LinkPeriod>& periods);

// The "Today" part: one <section id="today"> element, every text escaped.
std::string RenderToday(const activity::ActivityView& view);

// A day given as YYYY-MM-DD, as the number YYYYMMDD; an error for anything else (or a date
// that does not exist).
base::Result<int> ParseDay(std::string_view text);

// The body of /calls.csv: a header line, then the line of every record answered from `from` to
// `to` (YYYYMMDD, both included; absent: no bound), in the order given.
std::string CallsCsv(const std::vector<activity::ActivityRecord>& records, std::optional<int> from,
                     std::optional<int> to);

// One record's line of /calls.csv (its control bytes escaped, with its line feed), or empty
// when it was answered outside `from` to `to`.
std::string CallsCsvLine(const activity::ActivityRecord& record, std::optional<int> from,
                         std::optional<int> to);

// The header line of /calls.csv.
inline constexpr std::string_view kCallsCsvHeader = "Date,Time,Caller,Other Party,Duration\n";

// The page's script for the Today part (served at /today.js): every few seconds it fetches
// /today and puts it in place of the section. It touches nothing else.
extern const std::string_view kTodayScript;

}  // namespace page
