// ServiceStatus: what the service is doing, for the page's status block and GET /status.json.
//
// The service core tells a ServiceStatus about the few rare changes (an attempt begins, fails or
// connects, a connection is lost, an error is recorded, a call file is written); those facts
// sit under a small lock of their own, so reading the status never waits for a connection
// attempt. It is where the service's recorded error lives. The busy figures of a connection
// (events, last event time, calls in progress) live in the connection's StageFigures, which its
// loop updates with atomics; a report reads them without stopping that loop. The calls waiting
// for their files are the record writer's count, read through `calls_waiting`.
//
// Thread-safe: every member may be called from any task. Its lock is taken alone, never with
// another lock, and never held while calling out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "calls/call_tracker.hpp"
#include "service/pipeline.hpp"
#include "settings/config.hpp"
#include "web/status_view.hpp"

namespace service {

// The recorded error while the settings of a file that could not be read are in force.
inline constexpr std::string_view kUnreadSettings =
    "the settings file could not be read, so nothing is dialled until settings are saved on "
    "this page";

class ServiceStatus {
 public:
  // `calls_waiting` counts the completed calls whose file is not written yet (empty: none).
  explicit ServiceStatus(base::WallClock clock = base::SystemClock(),
                         std::function<std::uint64_t()> calls_waiting = {});
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // An attempt with these settings begins. Settings without a host or a port leave the state
  // "not configured" (the attempt still runs and fails).
  void AttemptStarted(const settings::Config& settings) EXCLUDES(mu_);
  // The attempt ended without a connection, having recorded `error`; the next attempt is due
  // at `next_attempt`.
  void AttemptFailed(const base::MaybeError& error, std::optional<base::WallTime> next_attempt)
      EXCLUDES(mu_);
  // The attempt logged in: the recorded error is cleared. Returns the new connection's figures,
  // for its loop.
  std::shared_ptr<StageFigures> Connected() EXCLUDES(mu_);
  // The pipeline of the connection with these figures ended; when it was the current one, the
  // state becomes "disconnected", with `error` (why the next attempt waits, if it does) and
  // the time of the next attempt, if one is asked for; and `cause` (the connection's end, see
  // ami::Conn::EndCause), when there is one, is kept as the latest connection end.
  void ConnectionLost(const StageFigures* figures, const base::MaybeError& error,
                      std::optional<base::WallTime> next_attempt,
                      const base::MaybeError& cause = std::nullopt) EXCLUDES(mu_);
  // The service will not log in at all, for this reason: "disconnected" with it as the error
  // and no attempt due, whatever the settings.
  void HeldBack(const base::Error& reason) EXCLUDES(mu_);
  // An error recorded outside an attempt (a call file, the message log).
  void ErrorRecorded(const base::Error& error) EXCLUDES(mu_);
  // A call file cannot be written: recorded as ErrorRecorded does, and kept as a standing fault
  // (the page needs attention while calls wait on it) until ErrorCleared is told of it.
  void WriteFailed(const base::Error& error) EXCLUDES(mu_);
  // Call files are written again: the error goes, if it is still the one recorded, and so does
  // the standing fault.
  void ErrorCleared(const base::Error& error) EXCLUDES(mu_);
  // The consumer of the calls has dealt with one: its file was written (`file` is its path) or
  // failed (`file` empty).
  void CallDone(const calls::Call& call, const std::string& file) EXCLUDES(mu_);

  // The settings just installed were saved (none) or could not be (the error): said until a
  // later save succeeds.
  void SettingsSaved(const base::MaybeError& error) EXCLUDES(mu_);
  // No attempt is made with these settings: they name no exchange. Clears the error and the
  // next attempt.
  void NothingToDial(const settings::Config& settings) EXCLUDES(mu_);
  // The settings file could not be read at start (`why`, naming it): said for the whole run.
  void SettingsDamaged(std::string why) EXCLUDES(mu_);
  // It was kept aside as `copy` before a save replaced it.
  void SettingsKept(std::string copy) EXCLUDES(mu_);
  // No attempt is made with the settings of that file: "disconnected", with kUnreadSettings as
  // the error and no attempt due, until settings are saved from the page.
  void SettingsUnread() EXCLUDES(mu_);

  web::StatusReport Report() const EXCLUDES(mu_);
  // The error recorded last, or none.
  base::MaybeError Error() const EXCLUDES(mu_);

 private:
  void SetState(web::ServiceState state) REQUIRES(mu_);

  const base::WallClock clock_;
  const std::function<std::uint64_t()> calls_waiting_;
  // Shared with every connection's loop (see StageFigures).
  std::atomic<std::uint64_t> calls_lost_{0};  // since the program started

  mutable base::Mutex mu_;
  web::ServiceState state_ GUARDED_BY(mu_) = web::ServiceState::kNotConfigured;
  bool configured_ GUARDED_BY(mu_) = false;
  base::WallTime since_ GUARDED_BY(mu_);
  std::string address_ GUARDED_BY(mu_);
  std::string login_ GUARDED_BY(mu_);
  base::MaybeError error_ GUARDED_BY(mu_);
  base::MaybeError write_error_ GUARDED_BY(mu_);  // see WriteFailed
  std::optional<base::WallTime> next_attempt_ GUARDED_BY(mu_);
  std::optional<web::StatusReport::ConnectionEnd> connection_end_ GUARDED_BY(mu_);
  std::shared_ptr<StageFigures> figures_ GUARDED_BY(mu_);  // the latest connection's
  std::uint64_t calls_recorded_ GUARDED_BY(mu_) = 0;
  std::optional<web::StatusReport::LastCall> last_call_ GUARDED_BY(mu_);
  std::optional<std::string> settings_error_ GUARDED_BY(mu_);
  std::optional<std::string> settings_damage_ GUARDED_BY(mu_);
  std::optional<std::string> settings_kept_ GUARDED_BY(mu_);
};

}  // namespace service
