#include "asterisk/keep_alive.hpp"

#include <exception>
#include <system_error>
#include <utility>

namespace asterisk {
namespace {

// The ping action: a fresh message for every ping, since Action adds its ActionID to it.
Message pingMsg() {
  Message m;
  m.Type = "Action";
  m.Value = "ping";
  return m;
}

// The stage's task. The keep-alive timer is a deadline; a set waiting flag means the deadline
// is the end of the ping wait. `hand_on(msg)` passes a message downstream and returns false
// when the downstream has gone away; `watch`, if not null, is the downstream's channel whose
// close ends the task while it waits.
template <class HandOn, class W>
void timeout(const base::ChanPtr<MessagePtr>& input, const std::shared_ptr<Conn>& conn,
             const KeepAliveOptions& options, HandOn&& hand_on, base::Chan<W>* watch) {
  base::Console& console = options.console ? *options.console : base::StdoutConsole();
  base::Deadline timer = base::DeadlineAfter(options.idle_period);
  bool waiting = false;
  base::ChanPtr<MessagePtr> pending;  // response queue of the latest ping, until it answers
  for (;;) {
    auto ready = base::Select(*input, pending.get(), timer, watch);
    switch (ready.ready) {
      case base::Ready::kFirst:
        if (!ready.first) return;  // input closed
        if (options.figures) options.figures->CountMessage();
        if (options.on_message && *ready.first) options.on_message(**ready.first);
        if (options.on_batch_end && input->Size() == 0) options.on_batch_end();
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
        Message ping = pingMsg();
        auto response = conn->Action(ping);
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

}  // namespace

base::Stage<MessagePtr> KeepAlive(base::ChanPtr<MessagePtr> input, std::shared_ptr<Conn> conn,
                                  const KeepAliveOptions& options) {
  auto output = base::MakeChan<MessagePtr>(0);
  std::jthread task([input, conn = std::move(conn), output, options] {
    try {
      timeout(
          input, conn, options, [&output](MessagePtr msg) { return output->Send(std::move(msg)); },
          static_cast<base::Chan<MessagePtr>*>(nullptr));
    } catch (const std::exception&) {
      // Ends like any other end of the stage: the pipeline sees its input close.
    }
    output->Close();
    input->Close();  // a producer blocked handing us a message is released
  });
  return {output, std::move(task)};
}

base::Stage<Call> KeepAliveTracker(base::ChanPtr<MessagePtr> input, std::shared_ptr<Conn> conn,
                                   const KeepAliveOptions& options, base::WallClock clock) {
  base::ChanPtr<Call> output = base::MakeChan<Call>(kCallsCapacity);
  try {
    std::jthread task(
        [input, conn = std::move(conn), output, options, clock = std::move(clock)]() mutable {
          try {
            CallTracker tracker(std::move(clock));
            // What the tracker stage did with each message it took: a closed output ends it (even
            // while no call completes), a null message is skipped.
            auto track = [&](MessagePtr msg) {
              if (output->Closed()) return false;
              if (!msg) return true;
              std::optional<Call> call = tracker.Handle(*msg);
              StageFigures* figures = options.figures;
              if (figures) {
                figures->calls_in_progress.store(tracker.CallsInProgress(),
                                                 std::memory_order_relaxed);
              }
              if (!call) return true;
              // Counted before the hand-over, so the consumer never lowers it below zero.
              if (figures && figures->calls_waiting) figures->calls_waiting->fetch_add(1);
              if (options.on_call) {
                options.on_call(std::move(*call));
                return true;
              }
              // Waits while the output is full; fails only once the output is closed.
              if (output->Send(std::move(*call))) return true;
              if (figures && figures->calls_waiting) figures->calls_waiting->fetch_sub(1);
              return false;
            };
            timeout(input, conn, options, track, output.get());
          } catch (const std::exception&) {
            // Ends like any other end of the stage: the pipeline sees its output close.
          }
          output->Close();
          input->Close();  // a producer blocked handing us a message is released
        });
    return {output, std::move(task)};
  } catch (const std::system_error&) {
    // No thread: the stage is over before it began.
    output->Close();
    input->Close();
    return {output, std::jthread()};
  }
}

}  // namespace asterisk
