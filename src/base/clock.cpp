#include "base/clock.hpp"

#include <ctime>

namespace base {

WallTime SystemNow() {
  return std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now());
}

namespace {

LocalTime FromUtc(std::chrono::sys_seconds secs) {
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(unsigned(ymd.month())),
          static_cast<int>(unsigned(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count()),
          0};
}

}  // namespace

LocalTime ToLocal(WallTime when) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(when);
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
#ifdef _WIN32
  const bool ok = localtime_s(&tm, &t) == 0;
#else
  const bool ok = localtime_r(&t, &tm) != nullptr;
#endif
  if (!ok) return FromUtc(secs);
  LocalTime local{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min,         tm.tm_sec,     0};
  // The offset is the local reading taken as if it were UTC, less the instant itself; this
  // needs neither tm_gmtoff (POSIX only) nor %z (a zone name on Windows).
  const std::chrono::sys_seconds as_utc =
      std::chrono::sys_days(std::chrono::year{local.year} / local.month / local.day) +
      std::chrono::hours(local.hour) + std::chrono::minutes(local.minute) +
      std::chrono::seconds(local.second);
  local.utc_offset_seconds = static_cast<int>((as_utc - secs).count());
  return local;
}

}  // namespace base
