// The keep-alive stage: passes messages on unchanged and in order through a hand-over output,
// pings the connection after a silence, and ends when no sign of life follows the ping.
//
// KeepAliveTracker is the same stage with the call tracker as its direct downstream, on one
// task: handing a message over a capacity-0 queue and waiting until the tracker took it is,
// observably, calling the tracker in place, and it saves a thread and a hand-over per event.
//
// KeepAlive and KeepAliveTracker may be called from any task; the stage's timer, waiting flag,
// pending ping (and tracker) belong to its own task alone. The returned Stage owns that task
// (see base/stage.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "asterisk/call_tracker.hpp"
#include "asterisk/conn.hpp"
#include "asterisk/message.hpp"
#include "base/clock.hpp"
#include "base/stage.hpp"

namespace asterisk {

inline constexpr base::Nanos kIdlePeriod = 60s;
inline constexpr base::Nanos kPingWait = 5s;

// Live figures of one keep-alive stage, for the service's status. The stage's task is the only
// writer of the fields below (each a relaxed load and store: no lock, no read-modify-write and
// no allocation per message); any task may read them. `calls_waiting` is shared with the
// consumer of the calls, which lowers it when it has dealt with a call.
struct StageFigures {
  base::WallClock clock = base::SystemClock();         // read once per message
  std::atomic<std::uint64_t> messages{0};              // messages taken from the input
  std::atomic<std::int64_t> last_message_at{0};        // ns since the epoch; 0 before the first
  std::atomic<std::uint64_t> calls_in_progress{0};     // KeepAliveTracker: answered, not ended
  std::atomic<std::int64_t>* calls_waiting = nullptr;  // KeepAliveTracker: +1 per completed call
                                                       // before it is handed on (-1 if it is not)

  // Called by the stage's task for each message it takes.
  void CountMessage() {
    messages.store(messages.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    last_message_at.store(clock().time_since_epoch().count(), std::memory_order_relaxed);
  }
};

struct KeepAliveOptions {
  base::Nanos idle_period = kIdlePeriod;
  base::Nanos ping_wait = kPingWait;
  base::Console* console = nullptr;  // where "Ping timeout" goes; null means standard output
  // Called on the stage's task with every message taken from the input, before the message is
  // passed on: the service's message log writes it here, on the same task, instead of in a
  // stage and a hand-over of its own. Empty: nothing is called.
  std::function<void(const Message&)> on_message;
  // KeepAliveTracker only: when set, each completed call is given to it on the stage's task
  // instead of being sent on the output (which then carries nothing and only closes at the
  // end). The service journals the call here, before the tracker lets go of it; it must not
  // wait for anything slow.
  std::function<void(Call&&)> on_call;
  // Updated on the stage's task when not null; must outlive the stage's task.
  StageFigures* figures = nullptr;
  // Called on the stage's task after on_message when no further message is ready on the
  // input, that is at the end of each batch, before the stage may wait: the message log
  // hands its batch to the file here. Empty: nothing is called.
  std::function<void()> on_batch_end;
};

// Starts the task `timeout` over input and conn. When the stage ends it closes its output and
// its input (releasing a producer blocked in a hand-over to it).
base::Stage<MessagePtr> KeepAlive(base::ChanPtr<MessagePtr> input, std::shared_ptr<Conn> conn,
                                  const KeepAliveOptions& options = {});

// KeepAlive followed by MonitorCalls, on one task. Each message is handed to a CallTracker
// (`clock` gives Start and Duration) instead of a hand-over queue; the output (capacity
// kCallsCapacity) carries the completed calls. While the output is full the stage waits, and
// meanwhile neither pings nor times out, as the two separate stages do. When the stage ends
// (input closed, ping timeout, connection gone) it closes its output and its input; when the
// output's consumer closes the output, the stage ends as well.
base::Stage<Call> KeepAliveTracker(base::ChanPtr<MessagePtr> input, std::shared_ptr<Conn> conn,
                                   const KeepAliveOptions& options = {},
                                   base::WallClock clock = base::SystemClock());

}  // namespace asterisk
