// ServiceStatus: what the service is doing, read as a StatusReport (what the page's status block
// and GET /status.json show).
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
#include "service/plain_words.hpp"
#include "settings/config.hpp"

namespace service {

enum class ServiceState { kNotConfigured, kConnecting, kConnected, kDisconnected };

// One reading of the status: plain values, for whoever shows it (the page's status block and
// GET /status.json).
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

  StatusReport Report() const EXCLUDES(mu_);
  // The error recorded last, or none.
  base::MaybeError Error() const EXCLUDES(mu_);

 private:
  void SetState(ServiceState state) REQUIRES(mu_);

  const base::WallClock clock_;
  const std::function<std::uint64_t()> calls_waiting_;
  // Shared with every connection's loop (see StageFigures).
  std::atomic<std::uint64_t> calls_lost_{0};  // since the program started

  mutable base::Mutex mu_;
  ServiceState state_ GUARDED_BY(mu_) = ServiceState::kNotConfigured;
  bool configured_ GUARDED_BY(mu_) = false;
  base::WallTime since_ GUARDED_BY(mu_);
  std::string address_ GUARDED_BY(mu_);
  std::string login_ GUARDED_BY(mu_);
  base::MaybeError error_ GUARDED_BY(mu_);
  base::MaybeError write_error_ GUARDED_BY(mu_);  // see WriteFailed
  std::optional<base::WallTime> next_attempt_ GUARDED_BY(mu_);
  std::optional<StatusReport::ConnectionEnd> connection_end_ GUARDED_BY(mu_);
  std::shared_ptr<StageFigures> figures_ GUARDED_BY(mu_);  // the latest connection's
  std::uint64_t calls_recorded_ GUARDED_BY(mu_) = 0;
  std::optional<StatusReport::LastCall> last_call_ GUARDED_BY(mu_);
  std::optional<std::string> settings_error_ GUARDED_BY(mu_);
  std::optional<std::string> settings_damage_ GUARDED_BY(mu_);
  std::optional<std::string> settings_kept_ GUARDED_BY(mu_);
};

}  // namespace service
