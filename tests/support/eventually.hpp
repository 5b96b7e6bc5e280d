// Waiting for a condition with a deadline, instead of sleeping for a guessed time.
#pragma once

#include <thread>

#include "base/clock.hpp"

namespace support {

// Polls `pred` every 2 ms until it holds (true) or `timeout` has passed (false).
template <class Pred>
bool Eventually(Pred pred, base::Nanos timeout) {
  const base::Deadline deadline = base::DeadlineAfter(timeout);
  while (!pred()) {
    if (base::SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace support
