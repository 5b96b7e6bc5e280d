/*
 * Two counts that only rise and a one-way flag share one mutex; every change wakes all waiters,
 * and each rechecks its own condition.
 */
#include "service/attempt_counter.hpp"

namespace service {

void AttemptCounter::Begin() {
  {
    base::MutexLock lock(mu_);
    ++started_;
  }
  changed_.NotifyAll();
}

void AttemptCounter::WaitBegun(std::uint64_t count) {
  base::MutexLock lock(mu_);
  changed_.Wait(mu_, [&]() REQUIRES(mu_) { return released_ || started_ >= count; });
}

void AttemptCounter::End() {
  {
    base::MutexLock lock(mu_);
    ++finished_;
  }
  changed_.NotifyAll();
}

void AttemptCounter::BeginAndEnd() {
  base::MutexLock lock(mu_);
  // Both counts rise under one lock, so no waiter sees this attempt begun but unfinished.
  ++started_;
  ++finished_;
  changed_.NotifyAll();
}

std::uint64_t AttemptCounter::Started() const {
  base::MutexLock lock(mu_);
  return started_;
}

void AttemptCounter::WaitPast(std::uint64_t started) {
  base::MutexLock lock(mu_);
  // Strictly greater: with `started` 3, attempt 3 ending brings finished_ to 3 and the wait goes
  // on; attempt 4 ending releases it.
  changed_.Wait(mu_, [&]() REQUIRES(mu_) { return released_ || finished_ > started; });
}

void AttemptCounter::Release() {
  {
    base::MutexLock lock(mu_);
    released_ = true;
  }
  changed_.NotifyAll();
}

}  // namespace service
