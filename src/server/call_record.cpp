/*
 * Formats a call as one text line and writes it to a file of its own; the line and the file name
 * both get their fields from ToLocal. WriteCall puts the line in a temporary file in the target
 * folder, then moves that file to the first free name, going one second later per try. The name
 * comes from `when`, not from the call's start.
 */
#include "server/call_record.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "server/defaults.hpp"
#include "server/file_io.hpp"

namespace server {
namespace {

struct LocalFields {
  int year, month, day, hour, minute, second;
};

// The local date and time of an instant, fractions of a second dropped.
LocalFields ToLocal(base::WallTime when) {
  // Floor, not a cast: half a second before 1970 must become -1, where a cast would give 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(when);
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
#ifdef _WIN32
  const bool ok = localtime_s(&tm, &t) == 0;
#else
  const bool ok = localtime_r(&t, &tm) != nullptr;
#endif
  if (ok) {
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  }
  // Out of the C library's range (Windows refuses instants before 1970): UTC.
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(unsigned(ymd.month())),
          static_cast<int>(unsigned(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count())};
}

}  // namespace

std::string FormatCallLine(const asterisk::Call& call) {
  const LocalFields start = ToLocal(call.Start);
  // The duration as a clock reading: whole seconds towards minus infinity, modulo one day.
  constexpr std::int64_t kDay = 86'400;
  const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(call.Duration).count();
  // The remainder keeps its sign in C++, hence the added day: -1.5 s floors to -2 and gives
  // 86,398, shown as 23:59:58; 90,061 s gives 3,661, shown as 01:01:01.
  const std::int64_t clock = ((secs % kDay) + kDay) % kDay;

  char date_time[64];
  std::snprintf(date_time, sizeof date_time, "%02d/%02d/%04d,%02d:%02d:%02d", start.day,
                start.month, start.year, start.hour, start.minute, start.second);
  char duration[32];
  std::snprintf(duration, sizeof duration, "%02d:%02d:%02d", static_cast<int>(clock / 3600),
                static_cast<int>(clock / 60 % 60), static_cast<int>(clock % 60));

  std::string line = date_time;
  line += ',';
  line += call.Ext;
  line += ',';
  line += call.Dest;
  line += ',';
  line += duration;
  line += '\n';
  return line;
}

// When summer time ends the local clock repeats an hour, so a name can come up twice; WriteCall
// then goes on to a later second.
std::string CallFileName(base::WallTime when) {
  const LocalFields t = ToLocal(when);
  char name[64];
  std::snprintf(name, sizeof name, "%04d%02d%02d%02d%02d%02d.txt", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return name;
}

base::Result<std::string> WriteCall(
    const asterisk::Call& call, const std::string& folder, base::WallTime when, char separator,
    const std::function<void(const std::string& path)>& before_move) {
  const std::string first_path = JoinPath(folder, CallFileName(when), separator);
  // Programs that watch the folder for ".txt" files never see the temporary name.
  auto pending = PendingFile::Create(JoinPath(folder, ".belvoran-", separator), FileMode::kOrdinary,
                                     first_path);
  if (!pending) return std::unexpected(pending.error());
  if (auto written = pending->WriteAndClose(FormatCallLine(call)); !written) {
    return std::unexpected(written.error());
  }
  for (int k = 0; k <= kCallNameAttempts; ++k) {
    // The seconds are added to the instant, not to the digits: after a name ending in 120059 comes
    // one ending in 120100.
    const std::string path =
        k == 0 ? first_path
               : JoinPath(folder, CallFileName(when + std::chrono::seconds(k)), separator);
    // Runs before every try, so the caller knows the path before a file can exist there; on
    // success the last path given is the one the file went to.
    if (before_move) before_move(path);
    auto moved = pending->MoveToNew(path);
    if (!moved) return std::unexpected(moved.error());
    // False means the name is taken; the same finished file is then tried under the next one.
    if (*moved) return path;
  }
  return base::Fail("rename " + first_path + ": no free file name in the following day");
}

}  // namespace server
