// The monitoring pipeline of one connection: the keep-alive loop with the call tracker as its
// direct downstream, on one task (see ami/keep_alive.hpp), and the live figures the service's
// status reads from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "ami/conn.hpp"
#include "ami/keep_alive.hpp"
#include "ami/message.hpp"
#include "base/clock.hpp"
#include "base/stage.hpp"
#include "calls/call_tracker.hpp"

namespace service {

// Live figures of one pipeline, for the service's status. The pipeline's task is the only
// writer of the fields below (each a relaxed load and store: no lock, no read-modify-write and
// no allocation per message); any task may read them. `calls_waiting` is shared with the
// consumer of the calls, which lowers it when it has dealt with a call.
struct StageFigures {
  base::WallClock clock = base::SystemClock();         // read once per message
  std::atomic<std::uint64_t> messages{0};              // messages taken from the input
  std::atomic<std::int64_t> last_message_at{0};        // ns since the epoch; 0 before the first
  std::atomic<std::uint64_t> calls_in_progress{0};     // answered, not ended
  std::atomic<std::int64_t>* calls_waiting = nullptr;  // +1 per completed call given to on_call
  std::atomic<std::uint64_t>* calls_lost = nullptr;    // + the calls that ended unseen

  // Called by the pipeline's task for each message it takes.
  void CountMessage() {
    messages.store(messages.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    last_message_at.store(clock().time_since_epoch().count(), std::memory_order_relaxed);
  }
};

struct PipelineOptions : ami::KeepAliveOptions {
  // When set, each completed call is given to it on the pipeline's task instead of being sent
  // on the output (which then carries nothing and only closes at the end). The service
  // journals the call here, before the tracker lets go of it; it must not wait for anything
  // slow.
  std::function<void(calls::Call&&)> on_call;
  // Updated on the pipeline's task when not null; must outlive the pipeline's task.
  StageFigures* figures = nullptr;
  // The tracker to follow calls with (one that followed an earlier connection to the same
  // exchange), used only by the pipeline's task while it runs; a new one when empty.
  std::shared_ptr<calls::CallTracker> tracker;
};

// The keep-alive followed by the call tracker, on one task. Each message is handed to a
// CallTracker (`clock` gives Start and Duration) instead of a hand-over queue; the output
// (capacity calls::kCallsCapacity) carries the completed calls. While the output is full the
// stage waits, and meanwhile neither pings nor times out, as two separate stages do. When the
// stage ends (input closed, ping timeout, connection gone) it closes its output and its input;
// when the output's consumer closes the output, the stage ends as well.
base::Stage<calls::Call> KeepAliveTracker(base::ChanPtr<ami::MessagePtr> input,
                                          std::shared_ptr<ami::Conn> conn,
                                          const PipelineOptions& options = {},
                                          base::WallClock clock = base::SystemClock());

}  // namespace service
