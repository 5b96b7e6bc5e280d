// ServiceStatus: what the service is doing, for the page's status block and GET /status.json.
//
// The service core tells a ServiceStatus about the few rare changes (an attempt begins, fails or
// connects, a connection is lost, an error is recorded, a call file is written); those facts
// sit under a small lock of their own, never the service lock, so reading the status never
// waits for a connection attempt. The busy figures of a connection (events, last event time,
// calls in progress) live in the connection's asterisk::StageFigures, which its keep-alive task
// updates with atomics; a report reads them without stopping that task.
//
// Thread-safe: every member may be called from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "asterisk/call_tracker.hpp"
#include "asterisk/keep_alive.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "server/config.hpp"

namespace server {

// The program's version, as /status.json reports it.
extern const char* const kVersion;

enum class ServiceState { kNotConfigured, kConnecting, kConnected, kDisconnected };

// One reading of the status: plain values.
struct StatusReport {
  ServiceState state = ServiceState::kNotConfigured;
  std::string address;  // of the settings of the latest attempt
  std::string login;
  base::WallTime since{};  // when the state began
  std::optional<std::string> error;
  std::optional<base::WallTime> next_attempt;
  // Of the latest connection (kept after it ended, until the next one connects).
  std::uint64_t events_received = 0;
  std::optional<base::WallTime> last_event_at;
  std::uint64_t calls_in_progress = 0;  // of the current connection; 0 when not connected
  std::uint64_t calls_recorded = 0;     // since the program started
  std::uint64_t calls_waiting = 0;      // completed calls whose file is not written yet
  struct LastCall {
    std::string file;  // path of the record file
    asterisk::Call call;
  };
  std::optional<LastCall> last_call;
};

// "2026-12-17T09:07:03+01:00": local time with its offset from UTC.
std::string IsoLocalTime(base::WallTime when);

// The body of /status.json: one object, members in a fixed order. Never holds the password.
std::string StatusJson(const StatusReport& report);

// The page's status block: one line of plain words (HTML-escaped by the caller).
std::string StatusText(const StatusReport& report);

// The page's script (served at /status.js): every few seconds it fetches /status.json, writes
// StatusText's words for it into the element with id "status", and shows the recorded error in
// the page's "Error:" paragraph (hidden without one, or while nothing is configured; added
// after the block when the page had none). It touches nothing else, so a form being filled in
// keeps its input.
extern const std::string_view kStatusScript;

class ServiceStatus {
 public:
  explicit ServiceStatus(base::WallClock clock = base::SystemClock());
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // An attempt with these settings begins. Settings without a host or a port leave the state
  // "not configured" (the attempt still runs and fails).
  void AttemptStarted(const Config& settings);
  // The attempt ended without a connection, having recorded `error`; the next attempt is due
  // at `next_attempt`.
  void AttemptFailed(const base::MaybeError& error, std::optional<base::WallTime> next_attempt);
  // The attempt logged in: the recorded error is cleared. Returns the new connection's figures,
  // for its keep-alive task.
  std::shared_ptr<asterisk::StageFigures> Connected();
  // The pipeline of the connection with these figures ended; when it was the current one, the
  // state becomes "disconnected" and, if `reconnect_now`, an attempt is due at once.
  void ConnectionLost(const asterisk::StageFigures* figures, bool reconnect_now);
  // An error recorded outside an attempt (a call file, the message log).
  void ErrorRecorded(const base::Error& error);
  // Call files are written again: the error goes, if it is still the one recorded.
  void ErrorCleared(const base::Error& error);
  // The consumer of the calls has dealt with one: its file was written (`file` is its path) or
  // failed (`file` empty).
  void CallDone(const asterisk::Call& call, const std::string& file);

  StatusReport Report() const;

 private:
  void SetState(ServiceState state);  // with mu_ held

  const base::WallClock clock_;
  // Shared with every connection's keep-alive task (see asterisk::StageFigures).
  std::atomic<std::int64_t> calls_waiting_{0};

  mutable std::mutex mu_;
  ServiceState state_ = ServiceState::kNotConfigured;  // guarded by mu_
  bool configured_ = false;                            // guarded by mu_
  base::WallTime since_;                               // guarded by mu_
  std::string address_;                                // guarded by mu_
  std::string login_;                                  // guarded by mu_
  std::optional<std::string> error_;                   // guarded by mu_
  std::optional<base::WallTime> next_attempt_;         // guarded by mu_
  std::shared_ptr<asterisk::StageFigures> figures_;    // guarded by mu_; latest connection's
  std::uint64_t calls_recorded_ = 0;                   // guarded by mu_
  std::optional<StatusReport::LastCall> last_call_;    // guarded by mu_
};

}  // namespace server
