// The keep-alive stage: passes messages on unchanged and in order, pings the connection after a
// silence, and ends when no sign of life follows the ping.
//
// RunKeepAlive is the stage's one loop; what it does with each message is its caller's
// `hand_on`. KeepAlive runs it on a task of its own with a hand-over (capacity 0) output; the
// service runs the same loop with the call tracker as `hand_on`, on one task, which observably
// is the same as two stages joined by a hand-over and saves a thread and a hand-over per event.
//
// KeepAlive may be called from any task; the loop's timer, waiting flag and pending ping belong
// to the task that runs it. The returned Stage owns that task (see base/stage.hpp).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "ami/conn.hpp"
#include "ami/message.hpp"
#include "base/chan.hpp"
#include "base/clock.hpp"
#include "base/console.hpp"
#include "base/stage.hpp"

namespace ami {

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

// The ping action: a fresh message for every ping, since Action adds its ActionID to it.
Message PingMessage();

// The keep-alive loop, on the calling task, until the input closes, the connection ends while a
// ping is pending, a ping goes unanswered for ping_wait, `hand_on` refuses a message, or
// `watch` (when not null: the downstream's queue) closes while the loop waits. `hand_on(msg)`
// passes a message downstream and returns false when the downstream has gone away. Each
// message resets the idle timer; so does the answer to a ping.
template <class HandOn, class W>
void RunKeepAlive(base::Chan<MessagePtr>& input, Conn& conn, const KeepAliveOptions& options,
                  HandOn&& hand_on, base::Chan<W>* watch) {
  base::Console& console = options.console ? *options.console : base::StdoutConsole();
  base::Deadline timer = base::DeadlineAfter(options.idle_period);
  bool waiting = false;
  base::ChanPtr<MessagePtr> pending;  // response queue of the latest ping, until it answers
  for (;;) {
    auto ready = base::Select(input, pending.get(), timer, watch);
    switch (ready.ready) {
      case base::Ready::kFirst:
        if (!ready.first) return;  // input closed
        if (options.on_message && *ready.first) options.on_message(**ready.first);
        if (options.on_batch_end && input.Size() == 0) options.on_batch_end();
        if (!hand_on(std::move(*ready.first))) return;  // the next stage went away
        waiting = false;
        timer = base::DeadlineAfter(options.idle_period);
        break;
      case base::Ready::kSecond:
        if (!ready.second) return;  // the connection ended while a ping was pending
        pending.reset();
        waiting = false;
        timer = base::DeadlineAfter(options.idle_period);
        break;
      case base::Ready::kDeadline: {
        if (waiting) {
          console.Line("Ping timeout");
          return;
        }
        Message ping = PingMessage();
        auto response = conn.Action(ping);
        if (!response) return;
        pending = *response;
        waiting = true;
        timer = base::DeadlineAfter(options.ping_wait);
        break;
      }
      case base::Ready::kWatchClosed:
        return;
    }
  }
}

// Starts the keep-alive loop over input and conn on a task of its own; each message goes on a
// hand-over output. When the stage ends it closes its output and its input (releasing a
// producer blocked in a hand-over to it).
base::Stage<MessagePtr> KeepAlive(base::ChanPtr<MessagePtr> input, std::shared_ptr<Conn> conn,
                                  const KeepAliveOptions& options = {});

}  // namespace ami
