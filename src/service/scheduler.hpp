// Scheduler: the service's main loop. It holds at most one pending retry request, waits until
// it falls due and then runs one connection attempt; the attempt may return its own retry
// request, which becomes the pending one.
//
// Replacement rules: a request taken from the queue replaces the pending one, whatever either
// is, and when it is due at once (RetryRequest::AtOnce) it is attempted right away. An
// attempt's own request due at once still gives way to one already queued. The attempt's own
// request is never queued (this task is the only receiver, so it could not wait there); a request
// queued during the attempt (a lost connection, new settings: both due at once, so the earlier due)
// is taken next and replaces it.
//
// The task runs only while there is something to do: it starts with a request and ends once no
// request is pending or queued (a connection in progress needs no task of its own), so an idle
// service holds no thread here. The next request starts it again. It runs on a worker of its
// own (one thread, no linger): an attempt may wait long for the exchange, and nothing else may
// wait behind it.
//
// Thread-safe: Request and Stop may be called from any task but an attempt. Attempts run on the
// scheduler's task, one at a time. Not copyable.
#pragma once

#include <functional>
#include <optional>

#include "base/clock.hpp"
#include "base/mutex.hpp"
#include "base/worker.hpp"
#include "service/retry_request.hpp"

namespace service {

class Scheduler {
 public:
  // One connection attempt, and the retry it asks for, if any. Must not throw.
  using Attempt = std::function<std::optional<RetryRequest>()>;

  explicit Scheduler(RetryDelays delays)
      : delays_(delays), worker_({.name = "scheduler", .threads = 1, .linger = base::Nanos(0)}) {}
  // Stops the task (see Stop).
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Sets the attempt, with nothing pending. Once only, before any request.
  void Start(Attempt attempt);
  // Queues a request, starting the task when it is not running; waits while one is already
  // queued. False once stopped.
  bool Request(RetryRequest request) EXCLUDES(mu_);
  // Refuses further requests, lets the running attempt end and joins the task. A pending
  // request is dropped. Idempotent.
  void Stop() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  const RetryDelays delays_;
  Attempt attempt_;  // set before any request, then only read by the task

  base::Mutex mu_;
  base::CondVar changed_;  // a request was queued or taken, or the scheduler stopped
  std::optional<RetryRequest> queued_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;  // the task runs, or is about to
  bool stopped_ GUARDED_BY(mu_) = false;
  base::Worker worker_;  // runs the task; stopped and joined by Stop
};

}  // namespace service
