// Scheduler: the service's main loop. It holds at most one pending retry request, waits until
// it falls due and then runs one connection attempt; the attempt may return its own retry
// request, which becomes the pending one.
//
// Replacement rules: a request taken from the queue replaces the pending one, whatever either
// is. A request due at once (RetryRequest::AtOnce) still gives way to one already queued when
// it is taken. The attempt's own request is never queued (this task is the only receiver, so
// it could not wait there); a request queued during the attempt (a lost connection, new
// settings: both due at once, so the earlier due) is taken next and replaces it.
//
// Thread-safe: Request and Stop may be called from any task. Attempts run on the scheduler's
// own task, one at a time. Not copyable.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "base/chan.hpp"
#include "service/retry_request.hpp"

namespace service {

class Scheduler {
 public:
  // One connection attempt, and the retry it asks for, if any. Must not throw.
  using Attempt = std::function<std::optional<RetryRequest>()>;

  explicit Scheduler(RetryDelays delays) : delays_(delays) {}
  // Stops the task (see Stop).
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the task with nothing pending. Once only.
  void Start(Attempt attempt);
  // Queues a request; waits while one is already queued. False once stopped.
  bool Request(RetryRequest request);
  // Refuses further requests, lets the running attempt end and joins the task. A pending
  // request is dropped. Idempotent.
  void Stop();

 private:
  void Run();

  const RetryDelays delays_;
  Attempt attempt_;  // set before the task starts, then only read by it
  const base::ChanPtr<RetryRequest> requests_ = base::MakeChan<RetryRequest>(1);
  std::jthread task_;
};

}  // namespace service
