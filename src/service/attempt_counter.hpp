// AttemptCounter: numbers the connection attempts and releases SetConfig callers.
//
// Attempts are numbered as they take the service lock (Begin). A caller that installed its
// settings under that lock when Started() was s waits (WaitPast(s)) until attempt s+1 has
// finished: every attempt numbered above s took the service lock after the install, so it
// used those settings (or later ones), and the caller's own request guarantees that such an
// attempt comes. So every caller is released after an attempt that used its settings, even
// when a later request replaced its own.
//
// Thread-safe. Its lock is taken after the service lock (SettingsInForce), never before, and
// never together with any other.
#pragma once

#include <cstdint>

#include "base/mutex.hpp"

namespace service {

class AttemptCounter {
 public:
  AttemptCounter() = default;
  AttemptCounter(const AttemptCounter&) = delete;
  AttemptCounter& operator=(const AttemptCounter&) = delete;

  // An attempt begins; called with the service lock held.
  void Begin() EXCLUDES(mu_);
  // The attempt counted by the last Begin has ended.
  void End() EXCLUDES(mu_);
  // An attempt that begins and ends at once (after Exit), counted so that no caller hangs.
  void BeginAndEnd() EXCLUDES(mu_);
  // Waits until `count` attempts have begun (each holds the service lock from then to its
  // end), or Release has run.
  void WaitBegun(std::uint64_t count) EXCLUDES(mu_);
  // Attempts begun so far; read with the service lock held.
  std::uint64_t Started() const EXCLUDES(mu_);
  // Waits until an attempt numbered above `started` has ended, or Release has run.
  void WaitPast(std::uint64_t started) EXCLUDES(mu_);
  // Releases every waiter, now and later (the service is being destroyed).
  void Release() EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  base::CondVar changed_;  // an attempt began or ended, or released
  std::uint64_t started_ GUARDED_BY(mu_) = 0;
  std::uint64_t finished_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
};

}  // namespace service
