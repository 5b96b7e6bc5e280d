// Proof that the lock analysis is live in the clang build. Compiled as it is, this is correct
// use of base::Mutex, MutexLock and CondVar and must compile. Compiled with
// BELVORAN_PROBE_FAULT set to one of the numbers below, it adds one locking mistake that the
// analysis must reject (tests/base/CMakeLists.txt builds each and expects the diagnostic).
#include <deque>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace probe {

class Counter {
 public:
  void Bump() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      BumpLocked();
    }
    changed_.NotifyAll();
  }

  int Read() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return count_;
  }

  // Waits until the count reaches `target`, or the deadline passes.
  bool WaitFor(int target, base::Deadline deadline) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return changed_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) { return count_ >= target; });
  }

  // Reads after giving the lock back early.
  int ReadThenUnlock() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    const int count = count_;
    lock.Unlock();
    return count;
  }

  int TryRead() EXCLUDES(mu_) {
    if (!mu_.TryLock()) return -1;
    const int count = count_;
    mu_.Unlock();
    return count;
  }

  // Called by code that holds mu_ where the analysis cannot follow it.
  void BumpFromLockedCallback() {
    mu_.AssertHeld();
    ++count_;
  }

#if BELVORAN_PROBE_FAULT == 1  // a guarded field written without its lock
  void Fault() { count_ = 0; }
#elif BELVORAN_PROBE_FAULT == 2  // a REQUIRES helper called without the lock
  void Fault() { BumpLocked(); }
#elif BELVORAN_PROBE_FAULT == 3  // a guarded field read after MutexLock::Unlock
  int Fault() {
    base::MutexLock lock(mu_);
    lock.Unlock();
    return count_;
  }
#elif BELVORAN_PROBE_FAULT == 4  // a wait predicate that does not say it runs under the lock
  void Fault() {
    base::MutexLock lock(mu_);
    changed_.Wait(mu_, [&] { return count_ > 0; });
  }
#elif BELVORAN_PROBE_FAULT == 5  // an EXCLUDES function called with the lock held
  void Fault() {
    base::MutexLock lock(mu_);
    Bump();
  }
#elif BELVORAN_PROBE_FAULT == 6  // a wait on a lock the caller does not hold
  void Fault() { changed_.Wait(mu_); }
#endif

 private:
  void BumpLocked() REQUIRES(mu_) { ++count_; }

  base::Mutex mu_;
  base::CondVar changed_;  // count_ changed
  int count_ GUARDED_BY(mu_) = 0;
};

// A pointer readable without the lock whose target is not.
class Slot {
 public:
  void Set(int v) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    *value_ = v;
  }
#if BELVORAN_PROBE_FAULT == 7  // the target of a PT_GUARDED_BY pointer written without the lock
  void Fault(int v) { *value_ = v; }
#endif

 private:
  base::Mutex mu_;
  int storage_ = 0;
  int* const value_ PT_GUARDED_BY(mu_) = &storage_;
};

// Two locks taken together, in the order written at their declaration.
class Transfer {
 public:
  void Move() EXCLUDES(outer_, inner_) {
    base::MutexLock outer(outer_);
    base::MutexLock inner(inner_);
    ++moved_;
  }
#if BELVORAN_PROBE_FAULT == 8  // two locks taken against their declared order
  void Fault() {
    base::MutexLock inner(inner_);
    base::MutexLock outer(outer_);
    ++moved_;
  }
#endif

 private:
  base::Mutex outer_;
  base::Mutex inner_ ACQUIRED_AFTER(outer_);  // taken only with outer_ held, after it
  int moved_ GUARDED_BY(inner_) = 0;
};

}  // namespace probe
