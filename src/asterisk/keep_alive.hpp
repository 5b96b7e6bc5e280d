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

struct KeepAliveOptions {
  base::Nanos idle_period = kIdlePeriod;
  base::Nanos ping_wait = kPingWait;
  base::Console* console = nullptr;  // where "Ping timeout" goes; null means standard output
  // Called on the stage's task with every message taken from the input, before the message is
  // passed on: the service's message log writes it here, on the same task, instead of in a
  // stage and a hand-over of its own. Empty: nothing is called.
  std::function<void(const Message&)> on_message;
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
