/*
 * Builds the ping action and runs RunKeepAlive as a stage whose hand_on is a Send on the output,
 * so a Send returning false ends the loop.
 */
#include "ami/keep_alive.hpp"

#include <utility>

namespace ami {

Message PingMessage() {
  Message m;
  m.type = "Action";
  m.value = "ping";
  return m;
}

base::Stage<MessagePtr> KeepAlive(base::ChanPtr<MessagePtr> input, std::shared_ptr<Conn> conn,
                                  const KeepAliveOptions& options) {
  auto output = base::MakeChan<MessagePtr>(0);
  return base::StartStage(input, output, [input, output, conn = std::move(conn), options] {
    // The cast gives W a type to deduce; a bare nullptr would not compile.
    RunKeepAlive(
        *input, *conn, options, [&output](MessagePtr msg) { return output->Send(std::move(msg)); },
        static_cast<base::Chan<MessagePtr>*>(nullptr));
  });
}

}  // namespace ami
