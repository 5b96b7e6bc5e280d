#include "asterisk/keep_alive.hpp"

#include <exception>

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
// is the end of the ping wait.
void timeout(const base::ChanPtr<MessagePtr>& input, const std::shared_ptr<Conn>& conn,
             const base::ChanPtr<MessagePtr>& output, const KeepAliveOptions& options) {
  base::Console& console = options.console ? *options.console : base::StdoutConsole();
  base::Deadline timer = base::DeadlineAfter(options.idle_period);
  bool waiting = false;
  base::ChanPtr<MessagePtr> pending;  // response queue of the latest ping, until it answers
  for (;;) {
    auto ready = base::Select(*input, pending.get(), timer);
    switch (ready.ready) {
      case base::Ready::kFirst:
        if (!ready.first) return;                            // input closed
        if (!output->Send(std::move(*ready.first))) return;  // the next stage went away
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
    }
  }
}

}  // namespace

base::Stage<MessagePtr> KeepAlive(base::ChanPtr<MessagePtr> input, std::shared_ptr<Conn> conn,
                                  const KeepAliveOptions& options) {
  auto output = base::MakeChan<MessagePtr>(0);
  std::jthread task([input, conn = std::move(conn), output, options] {
    try {
      timeout(input, conn, output, options);
    } catch (const std::exception&) {
      // Ends like any other end of the stage: the pipeline sees its input close.
    }
    output->Close();
    input->Close();  // a producer blocked handing us a message is released
  });
  return {output, std::move(task)};
}

}  // namespace asterisk
