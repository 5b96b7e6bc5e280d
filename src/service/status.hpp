// ServiceStatus: what the service is doing, for the page's status block and GET /status.json.
//
// The service core tells a ServiceStatus about the few rare changes (an attempt begins, fails or
// connects, a connection is lost, an error is recorded, a call file is written); those facts
// sit under a small lock of their own, never the service lock, so reading the status never
// waits for a connection attempt. The busy figures of a connection (events, last event time,
// calls in progress) live in the connection's StageFigures, which its keep-alive task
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

#include "calls/call_tracker.hpp"
#include "service/pipeline.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "store/config.hpp"
#include "web/status_view.hpp"

namespace service {

class ServiceStatus {
 public:
  explicit ServiceStatus(base::WallClock clock = base::SystemClock());
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // An attempt with these settings begins. Settings without a host or a port leave the state
  // "not configured" (the attempt still runs and fails).
  void AttemptStarted(const store::Config& settings);
  // The attempt ended without a connection, having recorded `error`; the next attempt is due
  // at `next_attempt`.
  void AttemptFailed(const base::MaybeError& error, std::optional<base::WallTime> next_attempt);
  // The attempt logged in: the recorded error is cleared. Returns the new connection's figures,
  // for its keep-alive task.
  std::shared_ptr<StageFigures> Connected();
  // The pipeline of the connection with these figures ended; when it was the current one, the
  // state becomes "disconnected" and, if `reconnect_now`, an attempt is due at once.
  void ConnectionLost(const StageFigures* figures, bool reconnect_now);
  // An error recorded outside an attempt (a call file, the message log).
  void ErrorRecorded(const base::Error& error);
  // Call files are written again: the error goes, if it is still the one recorded.
  void ErrorCleared(const base::Error& error);
  // The consumer of the calls has dealt with one: its file was written (`file` is its path) or
  // failed (`file` empty).
  void CallDone(const calls::Call& call, const std::string& file);

  web::StatusReport Report() const;

 private:
  void SetState(web::ServiceState state);  // with mu_ held

  const base::WallClock clock_;
  // Shared with every connection's keep-alive task (see StageFigures).
  std::atomic<std::int64_t> calls_waiting_{0};

  mutable std::mutex mu_;
  web::ServiceState state_ = web::ServiceState::kNotConfigured;  // guarded by mu_
  bool configured_ = false;                            // guarded by mu_
  base::WallTime since_;                               // guarded by mu_
  std::string address_;                                // guarded by mu_
  std::string login_;                                  // guarded by mu_
  std::optional<std::string> error_;                   // guarded by mu_
  std::optional<base::WallTime> next_attempt_;         // guarded by mu_
  std::shared_ptr<StageFigures> figures_;    // guarded by mu_; latest connection's
  std::uint64_t calls_recorded_ = 0;                   // guarded by mu_
  std::optional<web::StatusReport::LastCall> last_call_;    // guarded by mu_
};

}  // namespace service
