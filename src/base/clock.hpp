// Wall-clock and monotonic time.
//
// Dates and times of day (a call's start, file names) come from the wall clock; lengths of time
// (a call's duration, waits and timers) from the steady clock, which no setting of the system's
// clock moves. Both are injectable (WallClock, SteadySource) so tests can fix or step them.
#pragma once

#include <chrono>
#include <functional>

namespace base {

// A wall-clock instant with nanosecond resolution (UTC based; formatted in local time).
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Signed 64-bit count of nanoseconds.
using Nanos = std::chrono::nanoseconds;

// Source of wall-clock readings. Thread-safe to call if the wrapped callable is.
using WallClock = std::function<WallTime()>;

// The system's wall clock.
WallTime SystemNow();
inline WallClock SystemClock() { return &SystemNow; }

// Points on the monotonic clock used for deadlines.
using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;
using SteadyTime = SteadyClock::time_point;

// Source of steady-clock readings. Thread-safe to call if the wrapped callable is.
using SteadySource = std::function<SteadyTime()>;
inline SteadyTime SteadyNow() { return SteadyClock::now(); }
inline SteadySource SystemSteady() { return &SteadyNow; }

// When something happened, by both clocks: `wall` gives its date and time of day, `steady`
// measures the time from or to another Instant. A default Instant is "not known".
struct Instant {
  WallTime wall{};
  SteadyTime steady{};

  bool Known() const { return steady != SteadyTime{}; }
  friend bool operator==(const Instant&, const Instant&) = default;
};

// The length of time from `from` to `to`, by the steady clock: a setting of the system's clock
// in between changes nothing.
inline Nanos Between(const Instant& from, const Instant& to) {
  return std::chrono::duration_cast<Nanos>(to.steady - from.steady);
}

// The two clocks, read together.
struct Clocks {
  WallClock wall = SystemClock();
  SteadySource steady = SystemSteady();  // empty: lengths of time follow the wall clock

  Instant Now() const {
    const WallTime now = wall();
    if (steady) return {now, steady()};
    return {now,
            SteadyTime(std::chrono::duration_cast<SteadyClock::duration>(now.time_since_epoch()))};
  }

  // One wall clock, read once for each reading, for dates and lengths of time alike: for tests
  // whose subject is not time, where one fake clock drives both.
  static Clocks FollowingWall(WallClock wall) { return {std::move(wall), nullptr}; }
};

inline Deadline DeadlineAfter(Nanos d) { return SteadyClock::now() + d; }

// The local date and time of a wall-clock instant (process time zone, TZ on POSIX), fractions
// of a second dropped, and the zone's offset from UTC at that instant. Instants outside the C
// library's range (Windows refuses those before 1970) are given in UTC with offset 0.
struct LocalTime {
  int year, month, day, hour, minute, second;
  int utc_offset_seconds;  // east of UTC is positive
};
LocalTime ToLocal(WallTime when);

}  // namespace base
