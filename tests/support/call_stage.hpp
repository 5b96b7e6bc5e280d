// The call tracker as a pipeline stage: CallStage hands one message at a time through a
// tracker and its completed calls on; MonitorCalls runs one on a task of its own between two
// queues.
//
// A CallStage belongs to the one task that runs it; it is not thread-safe. MonitorCalls' queues
// are thread-safe channels; its Stage has one owner.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ami/chan.hpp"
#include "ami/message.hpp"
#include "base/clock.hpp"
#include "calls/call_tracker.hpp"
#include "support/stage.hpp"

namespace support {

// The capacity of MonitorCalls' output.
inline constexpr std::size_t kCallsCapacity = 10;

// The tracker stage's work for one message, on whichever task runs the stage: the message goes
// through the tracker, and each call it completes goes to `on_call` when one is given,
// otherwise onto `output` (waiting while the output is full). The one step of MonitorCalls.
class CallStage {
 public:
  // Each event happens when `clock` reads as it is handled (its arrival stamp is not read), and
  // durations follow the same clock.
  CallStage(ami::ChanPtr<calls::Call> output, base::WallClock clock,
            std::function<void(calls::Call&&)> on_call = {})
      : CallStage(
            std::move(output),
            std::make_shared<calls::CallTracker>(base::Clocks::FollowingWall(std::move(clock))),
            std::move(on_call)) {
    by_clock_ = true;
  }
  // With a tracker that may outlive the stage (see CallTracker::Resume); only this stage's
  // task may use it while the stage runs.
  CallStage(ami::ChanPtr<calls::Call> output, std::shared_ptr<calls::CallTracker> tracker,
            std::function<void(calls::Call&&)> on_call = {})
      : output_(std::move(output)), tracker_(std::move(tracker)), on_call_(std::move(on_call)) {}

  // Handles one message (a null one is skipped). Returns false once the output is closed: its
  // consumer has gone, and the stage ends.
  bool operator()(ami::MessagePtr msg);
  // The input has ended: hands on the calls the tracker completes at the end of its feed.
  bool Finish();

  const calls::CallTracker& Tracker() const { return *tracker_; }

 private:
  bool HandOn();

  ami::ChanPtr<calls::Call> output_;
  std::shared_ptr<calls::CallTracker> tracker_;
  std::function<void(calls::Call&&)> on_call_;
  bool by_clock_ = false;  // the tracker's clock times the events, not their stamps
  std::vector<calls::Call> done_;
};

// Starts the tracker task over input; its output (capacity kCallsCapacity) carries every
// completed call and is closed after the input closes. `clock` gives start and duration. When
// the output's consumer closes the output, the task ends as well and closes its input, so the
// stage before it is released.
Stage<calls::Call> MonitorCalls(ami::ChanPtr<ami::MessagePtr> input,
                                base::WallClock clock = base::SystemClock());

}  // namespace support
