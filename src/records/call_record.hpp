// Call record files: one small CSV line per completed call, one file per call.
//
// Functions here keep no state and are safe to call from any thread. Local times follow the
// process's time zone setting (TZ on POSIX).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "calls/call_tracker.hpp"

namespace records {

// The record line with its LF: answer date (DD/MM/YYYY) and time (hh:mm:ss) of start in the
// local time zone, caller, other party (both byte for byte, except that one holding a comma,
// a double quote or a line break is enclosed in double quotes with its quotes doubled, as
// RFC 4180 has it, so the record keeps its five fields), and the duration as a clock reading
// modulo 24 hours (whole seconds floored, so a negative duration counts back from midnight).
std::string FormatCallLine(const calls::Call& call);

// A call's duration as the record shows it: "hh:mm:ss", a clock reading modulo 24 hours.
std::string FormatDuration(base::Nanos duration);

// "YYYYMMDDhhmmss.txt" for the local time of `when`.
std::string CallFileName(base::WallTime when);

// Most names tried after the first one is taken (one per second: a day's worth).
inline constexpr int kCallNameAttempts = 86'400;

// Whether `name` has the form of a record file's name: fourteen digits and ".txt".
bool IsCallFileName(std::string_view name);

// Most files FindRecords reads: a busy day's records, read in well under a second.
inline constexpr std::size_t kMaxRecordReads = 10'000;

// The record files already in `folder` that hold `lines` (each a record line with its LF, as
// FormatCallLine gives it): for each line, in order, the path of a record file whose whole
// content is exactly that line, or empty where there is none. Each file stands for one line at
// most, the earliest-named file for the first line that it holds. Only files named
// (CallFileName) at `not_before` or later are read, the earliest first, at most `max_reads` of
// them; a missing folder holds none. Fails when the folder cannot be listed.
base::Result<std::vector<std::string>> FindRecords(const std::string& folder, char separator,
                                                   const std::vector<std::string>& lines,
                                                   base::WallTime not_before,
                                                   std::size_t max_reads = kMaxRecordReads);

// Writes the record into `folder`, named after `when` (local time), and returns the path
// written. The file appears whole or not at all: it is written under a temporary name (never
// ending in ".txt") in the folder and then moved to its name without replacing anything. An
// existing file is never replaced or mixed: the name of the next free second is taken instead.
// The folder is neither created nor tested: a missing one gives the open error, naming the
// record's path. Files are created as ordinary data files (0666 less the umask on POSIX).
// `before_move`, when given, is called with each name's path just before the complete file is
// moved to it: after a crash, the last path it was given is the only one the record may have.
base::Result<std::string> WriteCall(
    const calls::Call& call, const std::string& folder, base::WallTime when, char separator,
    const std::function<void(const std::string& path)>& before_move = {});

}  // namespace records
