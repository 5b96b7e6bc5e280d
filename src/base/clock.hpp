// Wall-clock and monotonic time.
//
// Wall-clock readings (a call's start, file names) come from an injectable WallClock so tests
// can fix them; waits and timers use deadlines on the monotonic clock.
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
