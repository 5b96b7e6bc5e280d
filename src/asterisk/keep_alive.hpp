// The keep-alive stage: passes messages on unchanged and in order through a hand-over output,
// pings the connection after a silence, and ends when no sign of life follows the ping.
//
// KeepAlive may be called from any task; the stage's timer, waiting flag and pending ping
// belong to its own task alone. The returned Stage owns that task (see base/stage.hpp).
#pragma once

#include <memory>

#include "asterisk/conn.hpp"
#include "asterisk/message.hpp"
#include "base/stage.hpp"

namespace asterisk {

inline constexpr base::Nanos kIdlePeriod = 60s;
inline constexpr base::Nanos kPingWait = 5s;

struct KeepAliveOptions {
  base::Nanos idle_period = kIdlePeriod;
  base::Nanos ping_wait = kPingWait;
  base::Console* console = nullptr;  // where "Ping timeout" goes; null means standard output
};

// Starts the task `timeout` over input and conn. When the stage ends it closes its output and
// its input (releasing a producer blocked in a hand-over to it).
base::Stage<MessagePtr> KeepAlive(base::ChanPtr<MessagePtr> input, std::shared_ptr<Conn> conn,
                                  const KeepAliveOptions& options = {});

}  // namespace asterisk
