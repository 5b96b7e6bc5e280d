// Mutex, MutexLock and CondVar: the program's locks. They are std::mutex and
// std::condition_variable with the lock annotations of base/thread_annotations.hpp, so the
// clang build checks that every GUARDED_BY field is touched with its lock held. Nothing is
// added at run time: each call is the std one.
//
// Thread-safe: that is their purpose. Not copyable or movable.
//
// How a class uses them:
//
//   class Queue {
//    public:
//     void Put(int v) EXCLUDES(mu_) {
//       {
//         MutexLock lock(mu_);
//         items_.push_back(v);
//       }
//       ready_.NotifyOne();
//     }
//     int Take() EXCLUDES(mu_) {
//       MutexLock lock(mu_);
//       ready_.Wait(mu_, [&]() REQUIRES(mu_) { return !items_.empty(); });
//       return TakeLocked();
//     }
//
//    private:
//     int TakeLocked() REQUIRES(mu_);  // helpers that expect the lock say so
//
//     Mutex mu_;
//     CondVar ready_;                           // items_ became non-empty
//     std::deque<int> items_ GUARDED_BY(mu_);
//   };
//
// A predicate given to CondVar::Wait/WaitUntil runs with the lock held; it says so with
// `REQUIRES(mu_)` after its parameter list, or the analysis rejects its reads of guarded fields.
// An object holds at most one lock; where two locks are ever taken together, their order is
// written at their declaration (ACQUIRED_AFTER) and in a comment.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/clock.hpp"
#include "base/thread_annotations.hpp"

namespace base {

// A non-recursive exclusive lock. Prefer MutexLock to Lock/Unlock pairs.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Takes the lock only if it is free now; true when taken.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the calling thread holds this lock where it cannot see that (a
  // callback that its caller runs under the lock). Checks nothing at run time: std::mutex
  // cannot tell who holds it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to the end of its scope (like std::unique_lock). Unlock
// gives it back early, for example to notify waiters after the lock is released; Lock takes
// it again. The destructor releases it only if held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable whose waits release and retake a base::Mutex the caller holds. Waits
// may wake spuriously: wait for a condition (the predicate forms, or a loop), never for a
// notification alone. Timed waits end at a base::Deadline on the monotonic clock.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  // Releases `mu` while waiting; holds it again on return.
  void Wait(Mutex& mu) REQUIRES(mu) {
    Adopted lock(mu);
    cv_.wait(lock.std_lock);
  }
  // False when the deadline has passed, true when woken (maybe spuriously) before it.
  bool WaitUntil(Mutex& mu, Deadline deadline) REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_until(lock.std_lock, deadline) == std::cv_status::no_timeout;
  }

  // Waits until `ready()` is true; `ready` is called with `mu` held and is annotated so.
  // The body is not analysed: the analysis cannot see that `ready` runs under `mu`, which the
  // predicate's own REQUIRES states and which is checked where the predicate is written.
  template <class Predicate>
  void Wait(Mutex& mu, Predicate ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted lock(mu);
    cv_.wait(lock.std_lock, std::move(ready));
  }
  // Waits until `ready()` is true or the deadline passes; returns the last `ready()`, so
  // false means the deadline passed with the condition still false.
  template <class Predicate>
  bool WaitUntil(Mutex& mu, Deadline deadline, Predicate ready)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted lock(mu);
    return cv_.wait_until(lock.std_lock, deadline, std::move(ready));
  }

 private:
  // The std::mutex of a Mutex the caller holds, as the std::unique_lock that
  // std::condition_variable waits with; it stays held when this goes (even if a predicate
  // throws), since the caller's MutexLock owns it.
  struct Adopted {
    explicit Adopted(Mutex& mu) : std_lock(mu.mu_, std::adopt_lock) {}
    ~Adopted() { std_lock.release(); }
    std::unique_lock<std::mutex> std_lock;
  };

  std::condition_variable cv_;
};

}  // namespace base
