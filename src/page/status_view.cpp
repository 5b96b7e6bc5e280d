/*
 * Puts one status report into the forms the page shows: a sentence for people, a JSON object, a
 * short summary, and the script that polls the JSON. Summarize picks the summary from the state
 * and, once connected, from Healthy. StatusText joins the status line, the last connection end and
 * the standing faults, and StatusJson carries that text and the summary along with the plain
 * values. The script copies these words into the page and also compares some of them, so a changed
 * word here can need a change there.
 */
#include "page/status_view.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/version.hpp"
#include "records/call_record.hpp"

namespace page {

using records::FormatDuration;

using service::ServiceState;
using service::StatusReport;

namespace {

// The script compares the JSON's state with "not configured" to hide the error paragraph, so that
// word must stay the same in both places.
std::string StateName(ServiceState state) {
  switch (state) {
    case ServiceState::kNotConfigured:
      return "not configured";
    case ServiceState::kConnecting:
      return "connecting";
    case ServiceState::kConnected:
      return "connected";
    case ServiceState::kDisconnected:
      return "disconnected";
  }
  return {};
}

// "09:07:03" of the local time.
std::string ClockTime(base::WallTime when) {
  const base::LocalTime t = base::ToLocal(when);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return text;
}

// 1204 -> "1,204".
std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: for "1204" at i = 1
    // three remain, giving "1,204". The test on i keeps "204" from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Zero takes the plural: 0 gives "0 calls", 1 gives "1 call".
std::string Count(std::uint64_t n, const std::string& one, const std::string& many) {
  return Grouped(n) + " " + (n == 1 ? one : many);
}

// An error's text without its closing full stop, to be set in a sentence of ours.
std::string Sentence(std::string text) {
  // Callers add their own full stop or closing bracket after the text. One stop at most is
  // removed, and an empty text stays empty.
  if (text.ends_with('.')) text.pop_back();
  return text;
}

// The name /status.json gives a connection end's kind.
std::string_view EndReasonName(base::ErrorKind kind) {
  switch (kind) {
    case base::ErrorKind::kPeerClosed:
      return "exchangeClosed";
    case base::ErrorKind::kLineTooLong:
      return "lineTooLong";
    case base::ErrorKind::kLineWithoutColon:
      return "lineWithoutColon";
    case base::ErrorKind::kPingTimeout:
      return "pingTimeout";
    default:
      // Every kind not named above is reported under this one name, so a new error kind lands here
      // until it gets its own case.
      return "connectionFailed";
  }
}

boost::json::value TimeOrNull(const std::optional<base::WallTime>& when) {
  if (!when) return nullptr;
  return boost::json::value(IsoLocalTime(*when));
}

}  // namespace

std::string IsoLocalTime(base::WallTime when) {
  const base::LocalTime t = base::ToLocal(when);
  // The sign is printed apart from the digits, because an offset of -1800 seconds has zero whole
  // hours and would lose it. For -12600 seconds this is 210 minutes, printed as "-03:30".
  const int offset_minutes = std::abs(t.utc_offset_seconds) / 60;
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.utc_offset_seconds < 0 ? '-' : '+',
                offset_minutes / 60, offset_minutes % 60);
  return text;
}

Summary Summarize(const StatusReport& r) {
  switch (r.state) {
    case ServiceState::kNotConfigured:
      return Summary::kNotConfigured;
    case ServiceState::kDisconnected:
      return Summary::kNotConnected;
    case ServiceState::kConnecting:
      return Summary::kConnecting;
    case ServiceState::kConnected:
      break;
  }
  // Only a connected service is judged by its faults. A failed write while disconnected still
  // gives "Not connected".
  return Healthy(r) ? Summary::kRecording : Summary::kNeedsAttention;
}

// The script lowers these words and turns blanks into hyphens to get the headline's class, so
// "Needs attention" becomes "needs-attention", the same text SummaryName gives. It also hides the
// settings link on exactly "Recording". Change the words, the names and the script together.
std::string_view SummaryWords(Summary summary) {
  switch (summary) {
    case Summary::kNotConfigured:
      return "Not configured";
    case Summary::kNotConnected:
      return "Not connected";
    case Summary::kConnecting:
      return "Connecting";
    case Summary::kNeedsAttention:
      return "Needs attention";
    case Summary::kRecording:
      return "Recording";
  }
  return {};
}

std::string_view SummaryName(Summary summary) {
  switch (summary) {
    case Summary::kNotConfigured:
      return "not-configured";
    case Summary::kNotConnected:
      return "not-connected";
    case Summary::kConnecting:
      return "connecting";
    case Summary::kNeedsAttention:
      return "needs-attention";
    case Summary::kRecording:
      return "recording";
  }
  return {};
}

// Lost or waiting calls and an earlier connection end do not count against health; only the state
// and these standing errors do.
bool Healthy(const StatusReport& r) {
  return r.state == ServiceState::kConnected && !r.write_error && !r.settings_error &&
         !r.settings_damage && !r.journal_error && !r.journal_damage && !r.activity_error;
}

std::string StatusJson(const StatusReport& report) {
  boost::json::object o;
  o["state"] = StateName(report.state);
  o["address"] = report.address;
  o["login"] = report.login;
  o["since"] = IsoLocalTime(report.since);
  o["error"] = report.error ? boost::json::value(*report.error) : boost::json::value(nullptr);
  o["errorText"] = report.error_words ? boost::json::value(report.error_words->Sentence())
                                      : boost::json::value(nullptr);
  o["nextAttempt"] = TimeOrNull(report.next_attempt);
  // The key is present either way, null when no connection has ended, so a reader can tell that
  // from a missing key.
  if (report.connection_end) {
    boost::json::object end;
    end["reason"] = EndReasonName(report.connection_end->kind);
    end["text"] = report.connection_end->text;
    end["at"] = IsoLocalTime(report.connection_end->at);
    o["connectionEnd"] = std::move(end);
  } else {
    o["connectionEnd"] = nullptr;
  }
  o["eventsReceived"] = report.events_received;
  o["lastEventAt"] = TimeOrNull(report.last_event_at);
  o["callsInProgress"] = report.calls_in_progress;
  o["callsRecorded"] = report.calls_recorded;
  o["callsWaiting"] = report.calls_waiting;
  o["callsLost"] = report.calls_lost;
  if (report.last_call) {
    const calls::Call& call = report.last_call->call;
    boost::json::object last;
    last["file"] = report.last_call->file;
    last["caller"] = call.ext;
    last["other"] = call.dest;
    // The call's start is given as the time it was answered.
    last["answered"] = IsoLocalTime(call.start);
    last["duration"] = FormatDuration(call.duration);
    o["lastCall"] = std::move(last);
  } else {
    o["lastCall"] = nullptr;
  }
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
  };
  o["settingsError"] = text_or_null(report.settings_error);
  o["settingsDamage"] = text_or_null(report.settings_damage);
  o["settingsKept"] = text_or_null(report.settings_kept);
  o["journalError"] = text_or_null(report.journal_error);
  o["journalDamage"] = text_or_null(report.journal_damage);
  // Unlike the values above, these keys are left out altogether when the report has no day's view.
  if (report.today) {
    o["callsToday"] = report.today->calls;
    // Rounded down to whole seconds: 59.9 seconds connected is given as 59.
    o["secondsConnectedToday"] =
        std::chrono::floor<std::chrono::seconds>(report.today->connected).count();
    o["activityLogError"] = text_or_null(report.activity_error);
  }
  o["version"] = base::kVersion;
  o["healthy"] = Healthy(report);
  o["summary"] = SummaryWords(Summarize(report));
  o["statusText"] = StatusText(report);
  return boost::json::serialize(o) + "\n";
}

namespace {

// StatusText without the standing faults.
std::string StatusLine(const StatusReport& r) {
  // Returns before the address, login and call counts are used, so none of them appear while
  // nothing is configured.
  if (r.state == ServiceState::kNotConfigured) {
    return "Not configured yet: enter the exchange's address, port, login and password.";
  }
  // The call counts are built first because each state places them differently: after a middle dot
  // when connected, as a sentence of their own otherwise. Parts with a zero count are left out,
  // and a dot is put only between parts that are there.
  std::string calls;
  if (r.calls_recorded > 0) {
    calls = Count(r.calls_recorded, "call recorded", "calls recorded");
    if (r.last_call) {
      const calls::Call& call = r.last_call->call;
      calls += ", last " + ClockTime(call.start) + " " + call.ext + " \u2192 " + call.dest + " (" +
               FormatDuration(call.duration) + ")";
    }
  }
  if (r.calls_waiting > 0) {
    if (!calls.empty()) calls += " \u00b7 ";
    calls += Count(r.calls_waiting, "call", "calls") + " waiting to be written";
  }
  if (r.calls_lost > 0) {
    if (!calls.empty()) calls += " \u00b7 ";
    calls += Count(r.calls_lost, "call", "calls") + " lost while disconnected";
  }

  std::string line;
  const std::string who = r.address + " as " + r.login + " since " + ClockTime(r.since);
  switch (r.state) {
    case ServiceState::kConnected:
      line = "Connected to " + who + " \u00b7 " + Count(r.events_received, "event", "events");
      if (r.calls_in_progress > 0) {
        line += " \u00b7 " + Count(r.calls_in_progress, "call", "calls") + " in progress";
      }
      if (!calls.empty()) line += " \u00b7 " + calls;
      // Returned without a closing full stop, which StatusText adds only when something follows.
      return line;
    case ServiceState::kConnecting:
      line = "Connecting to " + who + ".";
      break;
    case ServiceState::kDisconnected: {
      line = "Not connected";
      // The worded error is preferred, and the raw text is used only without it. The raw text
      // loses its own stop because one is added below for both cases.
      if (r.error_words) {
        line += ": " + r.error_words->what;
      } else if (r.error) {
        line += ": " + Sentence(*r.error);
      }
      line += ".";
      if (r.next_attempt) line += " Next attempt at " + ClockTime(*r.next_attempt) + ".";
      break;
    }
    // Already answered at the top; named here so that the switch covers each state.
    case ServiceState::kNotConfigured:
      break;
  }
  if (!calls.empty()) line += " " + calls + ".";
  return line;
}

// The standing faults, as sentences that follow the status line.
std::string Faults(const StatusReport& r) {
  // Each piece starts with a blank because it is appended straight after the status line or
  // another piece. Several faults may stand at once, and all of them are told, in this order.
  std::string text;
  if (r.write_error) text += " Calls not written: " + *r.write_error;
  if (r.settings_error) {
    text += " Settings not saved (" + Sentence(*r.settings_error) +
            "): they are in use until Belvoran ends, then the saved ones come back.";
  }
  if (r.settings_damage) {
    // The wording depends on whether the damaged file has already been put aside: with
    // settings_kept set its new place is named, without it the text says what will happen at the
    // next save.
    text += r.settings_kept ? " Settings file not read at start (" + Sentence(*r.settings_damage) +
                                  "): kept as " + *r.settings_kept + "."
                            : " Settings file not read (" + Sentence(*r.settings_damage) +
                                  "): it is kept aside before settings saved here replace it.";
  }
  if (r.journal_error) {
    text += " Call journal not usable (" + Sentence(*r.journal_error) +
            "): new calls are not protected against a crash until their files are written.";
  }
  if (r.journal_damage) text += " " + Sentence(*r.journal_damage) + ".";
  if (r.activity_error) {
    text += " Activity log not written (" + Sentence(*r.activity_error) +
            "): today's entries are kept for this page until Belvoran ends.";
  }
  return text;
}

// The latest connection's end, as a sentence after the status line (not before anything is
// configured).
std::string LastEnd(const StatusReport& r) {
  // While connected, the recorded end belongs to an earlier connection, hence the different
  // wording below.
  if (!r.connection_end || r.state == ServiceState::kNotConfigured) return {};
  return std::string(r.state == ServiceState::kConnected ? " Previous connection lost at "
                                                         : " Connection lost at ") +
         ClockTime(r.connection_end->at) + ": " + Sentence(r.connection_end->text) + ".";
}

}  // namespace

std::string StatusText(const StatusReport& r) {
  std::string line = StatusLine(r);
  // The connection's end comes before the faults, next to the line about the connection it
  // explains.
  const std::string after = LastEnd(r) + Faults(r);
  // The connected line has no full stop of its own; what follows it are sentences.
  if (!after.empty() && !line.ends_with('.')) line += '.';
  // With nothing after it, a connected line stays bare, as in "12 events". With a lost connection
  // after it, it reads "12 events. Previous connection lost at 09:07:03: ...".
  return line + after;
}

// The block's words come with each reading (statusText): the script only puts them in place.
const std::string_view kStatusScript = R"js("use strict";
(function () {
  const block = document.getElementById("status");
  if (!block) return;
  const kRefresh = 2000;
  // The headline, its colour (a class named after its words) and the page's title follow the
  // reading's summary.
  function showSummary(words) {
    const state = document.getElementById("state");
    const word = document.getElementById("state-word");
    if (!state || !word || typeof words !== "string") return;
    state.className = "state state-" + words.toLowerCase().replaceAll(" ", "-");
    word.textContent = words;
    const link = state.querySelector(".to-settings");
    if (link) link.hidden = words === "Recording";
    document.title = words + " \u00b7 Belvoran";
  }

  // The page's "Error:" paragraph follows the recorded error too, so it never contradicts the
  // block; it is left out while nothing is configured, as the page leaves it out.
  function showError(s) {
    let p = document.getElementById("error");
    const text = s.state === "not configured" ? null : s.errorText;
    if (text === null) {
      if (p) p.hidden = true;
      return;
    }
    if (!p) {
      p = document.createElement("p");
      p.id = "error";
      const label = document.createElement("b");
      label.textContent = "Error:";
      p.append(label, "");
      block.after(p);
    }
    p.lastChild.textContent = " " + text.replace(/^Error: /, "");
    p.hidden = false;
  }

  async function refresh() {
    try {
      const response = await fetch("/status.json", {cache: "no-store"});
      if (response.ok) {
        const s = await response.json();
        block.textContent = s.statusText;
        showSummary(s.summary);
        showError(s);
      }
    } catch (e) {
      block.textContent = "Belvoran does not answer: the program may have ended.";
    }
    setTimeout(refresh, kRefresh);
  }
  setTimeout(refresh, kRefresh);
})();
)js";

}  // namespace page
