#include "service/scheduler.hpp"

#include <utility>

namespace service {

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start(Attempt attempt) { attempt_ = std::move(attempt); }

bool Scheduler::Request(RetryRequest request) {
  bool started = false;
  {
    base::MutexLock lock(mu_);
    changed_.Wait(mu_, [&]() REQUIRES(mu_) { return stopped_ || !queued_; });
    if (stopped_) return false;
    queued_ = request;
    if (!running_) {
      try {
        (void)worker_.Post([this] { Run(); });
      } catch (...) {
        queued_.reset();  // no thread to take it: as before any request
        throw;
      }
      running_ = true;
      started = true;
    }
  }
  changed_.NotifyAll();
  if (started) {
    // As with a task that was waiting already: the request is taken before this returns, so
    // what the caller does next (new settings waiting for their attempt) comes after the
    // attempt has begun.
    base::MutexLock lock(mu_);
    changed_.Wait(mu_, [&]() REQUIRES(mu_) { return stopped_ || !queued_; });
  }
  return true;
}

void Scheduler::Stop() {
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
  }
  changed_.NotifyAll();
  worker_.Stop();  // the running attempt ends first
}

void Scheduler::Run() {
  // The request waiting to fall due, if `has_pending`. (Not a std::optional: gcc 12 then
  // warns of a read of uninitialised storage that cannot happen.)
  bool has_pending = false;
  RetryRequest pending = RetryRequest::Now();
  base::Deadline due{};
  try {
    for (;;) {
      std::optional<RetryRequest> taken;
      {
        base::MutexLock lock(mu_);
        if (has_pending && !pending.AtOnce()) {
          (void)changed_.WaitUntil(mu_, due,
                                   [&]() REQUIRES(mu_) { return stopped_ || queued_.has_value(); });
        }
        // A queued request replaces the pending one, even one due at once.
        taken = std::exchange(queued_, std::nullopt);
        if (stopped_ || (!has_pending && !taken)) {
          // Nothing left to do: the task ends, and the next request starts another.
          running_ = false;
          return;
        }
      }
      if (taken) {
        changed_.NotifyAll();  // room for a waiting request
        has_pending = true;
        pending = *taken;
        if (!pending.AtOnce()) {
          due = base::DeadlineAfter(pending.Delay(delays_));
          continue;
        }
        // A request taken from the queue that is due at once is attempted now; one queued
        // meanwhile waits for the next turn.
      }
      // The pending request fell due. SetConfig callers are released by attempt count, so a
      // request for new settings that a later request replaced still has its caller released.
      has_pending = false;
      if (std::optional<RetryRequest> retry = attempt_()) {
        has_pending = true;
        pending = *retry;
        if (!pending.AtOnce()) due = base::DeadlineAfter(pending.Delay(delays_));
      }
    }
  } catch (...) {
    // Nothing here throws by design; a failure must not take the process down with it.
    base::MutexLock lock(mu_);
    running_ = false;
  }
}

}  // namespace service
