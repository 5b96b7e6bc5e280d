// The status as a reader sees it: one plain reading (StatusReport), its line of words for the
// page's status block, its JSON form for GET /status.json (which carries that line too), and
// the script that keeps the block current.
//
// Pure functions of their arguments: safe to call from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "calls/call_tracker.hpp"
#include "web/plain_words.hpp"

namespace web {

// The program's version, as /status.json reports it.
extern const char* const kVersion;

enum class ServiceState { kNotConfigured, kConnecting, kConnected, kDisconnected };

// One reading of the status: plain values.
struct StatusReport {
  ServiceState state = ServiceState::kNotConfigured;
  std::string address;  // of the settings of the latest attempt
  std::string login;
  base::WallTime since{};                 // when the state began
  std::optional<std::string> error;       // the system's text, as printed
  std::optional<PlainWords> error_words;  // the same error in plain words (plain_words.hpp)
  std::optional<base::WallTime> next_attempt;
  // Why the latest connection that ended by itself ended, and when (kept until the next one
  // ends so): its kind tells which end it was (base::ErrorKind: kPeerClosed, kLineTooLong,
  // kLineWithoutColon, kConnection, kPingTimeout), its text says it in words.
  struct ConnectionEnd {
    base::ErrorKind kind = base::ErrorKind::kPeerClosed;
    std::string text;
    base::WallTime at{};
  };
  std::optional<ConnectionEnd> connection_end;
  // Of the latest connection (kept after it ended, until the next one connects).
  std::uint64_t events_received = 0;
  std::optional<base::WallTime> last_event_at;
  std::uint64_t calls_in_progress = 0;  // of the current connection; 0 when not connected
  std::uint64_t calls_recorded = 0;     // since the program started
  std::uint64_t calls_waiting = 0;      // completed calls whose file is not written yet
  std::uint64_t calls_lost = 0;         // calls that ended while the connection was down: not timed
  struct LastCall {
    std::string file;  // path of the record file
    calls::Call call;
  };
  std::optional<LastCall> last_call;
  // Standing faults, each until it is mended: the settings in force could not be saved (they
  // are lost when the program ends); the call journal cannot be read or written (calls waiting
  // are not protected against a crash); lines of the journal could not be read at start (and
  // where they were kept).
  std::optional<std::string> settings_error;
  // The settings file could not be read at start (why, naming it), so nothing was dialled with
  // what it held; and where it was kept before settings saved from the page replaced it.
  std::optional<std::string> settings_damage;
  std::optional<std::string> settings_kept;
  std::optional<std::string> journal_error;
  std::optional<std::string> journal_damage;
  // Call files cannot be written (in plain words), until one is written again: the calls wait.
  std::optional<std::string> write_error;
  // The day so far, from the activity log (absent when the service keeps none): record files
  // written since local midnight, and how long the exchange was connected since then.
  struct Today {
    std::uint64_t calls = 0;
    base::Nanos connected{0};
  };
  std::optional<Today> today;
  // The activity log cannot be written (its entries are kept for the page until the end).
  std::optional<std::string> activity_error;
};

// The state at a glance, as the page's headline says it (and its colour): not configured; not
// connected; connecting; connected but with a standing fault (needs attention); recording.
enum class Summary { kNotConfigured, kNotConnected, kConnecting, kNeedsAttention, kRecording };
Summary Summarize(const StatusReport& report);
// "Recording", "Not connected", ...: the headline's words, as /status.json's "summary" says
// them.
std::string_view SummaryWords(Summary summary);
// "recording", "not-connected", ...: the words in lower case, blanks as hyphens, for the
// page's class names (the page's script makes the same of "summary").
std::string_view SummaryName(Summary summary);
// Connected, no call waits on a fault, and the journal, the settings and the activity log have
// no error: nothing for anyone to do.
bool Healthy(const StatusReport& report);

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
std::string StatusJson(const StatusReport& report);

// The page's status block: one line of plain words (HTML-escaped by the caller).
std::string StatusText(const StatusReport& report);

// The page's script (served at /status.js): every few seconds it fetches /status.json, writes
// its "statusText" into the element with id "status", the headline's words and colour (id
// "state", "state-word") and the page's title, and shows the recorded error in plain words in
// the page's "Error:" paragraph (id "error"; hidden without one, or while nothing is
// configured; added after the block when the page had none). It touches nothing else, so a
// form being filled in keeps its input.
extern const std::string_view kStatusScript;

}  // namespace web
