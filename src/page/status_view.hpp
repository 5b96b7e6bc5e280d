// The status as a reader sees it: the service's reading (service::StatusReport) as its line of
// words for the page's status block, its JSON form for GET /status.json (which carries that line
// too), and the script that keeps the block current.
//
// Pure functions of their arguments: safe to call from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "service/status.hpp"

namespace page {

// The state at a glance, as the page's headline says it (and its colour): not configured; not
// connected; connecting; connected but with a standing fault (needs attention); recording.
enum class Summary { kNotConfigured, kNotConnected, kConnecting, kNeedsAttention, kRecording };
Summary Summarize(const service::StatusReport& report);
// "Recording", "Not connected", ...: the headline's words, as /status.json's "summary" says
// them.
std::string_view SummaryWords(Summary summary);
// "recording", "not-connected", ...: the words in lower case, blanks as hyphens, for the
// page's class names (the page's script makes the same of "summary").
std::string_view SummaryName(Summary summary);
// Connected, no call waits on a fault, and the journal, the settings and the activity log have
// no error: nothing for anyone to do.
bool Healthy(const service::StatusReport& report);

// "2026-12-17T09:07:03+01:00": local time with its offset from UTC.
std::string IsoLocalTime(base::WallTime when);

// The body of /status.json: one object, members in a fixed order. Never holds the password.
// "error" is the system's text; "errorText" the same in plain words with what to do.
// "connectionEnd" is null, or the latest connection end: "reason" (one of "exchangeClosed",
// "lineTooLong", "lineWithoutColon", "connectionFailed", "pingTimeout"), "text" and "at".
// With the day's figures, "callsToday", "secondsConnectedToday" and "activityLogError" come
// before "version". Then "healthy" (Healthy), "summary" (SummaryWords) and, last,
// "statusText", StatusText of the same reading, so the page's script shows the very words the
// page is drawn with.
std::string StatusJson(const service::StatusReport& report);

// The page's status block: one line of plain words (HTML-escaped by the caller).
std::string StatusText(const service::StatusReport& report);

// The page's script (served at /status.js): every few seconds it fetches /status.json, writes
// its "statusText" into the element with id "status", the headline's words and colour (id
// "state", "state-word") and the page's title, and shows the recorded error in plain words in
// the page's "Error:" paragraph (id "error"; hidden without one, or while nothing is
// configured; added after the block when the page had none). It touches nothing else, so a
// form being filled in keeps its input.
extern const std::string_view kStatusScript;

}  // namespace page
