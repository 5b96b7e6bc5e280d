// Waiting for a condition with a deadline, instead of sleeping for a guessed time.
#pragma once

#include <thread>

#include "base/clock.hpp"

namespace support {

// The default bound of a wait: never reached when all is well, long enough for a loaded machine.
inline constexpr base::Nanos kEventuallyWait = std::chrono::seconds(10);

// Polls `pred` every 2 ms until it holds (true) or `timeout` has passed (false).
template <class Pred>
bool Eventually(Pred pred, base::Nanos timeout = kEventuallyWait) {
  const base::Deadline deadline = base::DeadlineAfter(timeout);
  while (!pred()) {
    if (base::SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace support
