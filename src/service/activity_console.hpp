// ActivityConsole: a Console that prints as the one it wraps does and also keeps every status
// line in the activity log (activity/activity_log.hpp), so that what the program said is there to
// read later, on Windows too, where nobody sees standard output.
//
// A status line is one write of one line (Console::Line). The echo of an action sent to the
// exchange (a block of lines between two line feeds, masked secret and all) is printed only:
// the pings of an idle connection would bury the day's events.
//
// Thread-safe as the wrapped console and the activity log are: both may be called from any
// task. Holds no lock of its own; never waits on the disk for the log.
#pragma once

#include <string_view>

#include "activity/activity_log.hpp"
#include "base/console.hpp"

namespace service {

class ActivityConsole final : public base::Console {
 public:
  // `log` may be null: then this only prints.
  ActivityConsole(base::Console& printed, activity::ActivityLog* log)
      : printed_(printed), log_(log) {}

  base::Status WriteBytes(std::string_view bytes) override;

  // Prints `printed` as a status line, and keeps `logged` in the activity log in its place
  // (nothing when empty): standard output keeps the system's exact text, the log the plain
  // words a reader of the page gets.
  void Say(std::string_view printed, std::string_view logged);

  // Whether `bytes` is a status line: one line with its line feed, not the echo of an action.
  static bool IsStatusLine(std::string_view bytes);

 private:
  base::Console& printed_;
  activity::ActivityLog* const log_;
};

}  // namespace service
