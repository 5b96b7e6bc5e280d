// TrackerSlot: the call tracker that outlives a lost connection.
//
// The pipeline of a connection follows calls with a CallTracker; when the connection is lost,
// its pipeline leaves the tracker here, and the pipeline of the next connection to the same
// exchange takes it up (after CallTracker::Resume), so the calls in progress go on and are
// recorded at their real end. Another exchange starts with a new tracker.
//
// Thread-safe. Its lock is taken alone, never with another.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/mutex.hpp"
#include "calls/call_tracker.hpp"

namespace service {

class TrackerSlot {
 public:
  struct Taken {
    std::shared_ptr<calls::CallTracker> tracker;
    bool resumed = false;  // it followed an earlier connection to this exchange
  };

  // The tracker a pipeline for `exchange` starts with: the one the last pipeline of the same
  // exchange left, or a new one reading `clocks`. The slot is empty afterwards, so a pipeline
  // that starts while another still runs gets a tracker of its own.
  Taken Take(const std::string& exchange, const base::Clocks& clocks) EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (tracker_ && exchange_ == exchange) return {std::move(tracker_), true};
      tracker_.reset();
    }
    return {std::make_shared<calls::CallTracker>(clocks), false};
  }

  // A pipeline that ended leaves its tracker for the next connection to `exchange`.
  void Leave(std::string exchange, std::shared_ptr<calls::CallTracker> tracker) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    exchange_ = std::move(exchange);
    tracker_ = std::move(tracker);
  }

 private:
  base::Mutex mu_;
  std::string exchange_ GUARDED_BY(mu_);
  std::shared_ptr<calls::CallTracker> tracker_ GUARDED_BY(mu_);
};

}  // namespace service
