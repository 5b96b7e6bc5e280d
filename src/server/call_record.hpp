// Call record files: one small CSV line per completed call, one file per call.
#pragma once

#include <string>

#include "asterisk/call_tracker.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace server {

// The record line with its LF: answer date and time (local time zone), caller, other party,
// duration as a clock reading modulo 24 hours.
std::string FormatCallLine(const asterisk::Call& call);

// "YYYYMMDDhhmmss.txt" for the local time of `when`.
std::string CallFileName(base::WallTime when);

// Writes the record into `folder`, named after `when` (local time). The file appears whole
// or not at all; an existing file is never replaced or mixed: the next free second's name is
// taken instead. Returns the path written. The folder is neither created nor tested.
base::Result<std::string> WriteCall(const asterisk::Call& call, const std::string& folder,
                                    base::WallTime when, char separator);

}  // namespace server
