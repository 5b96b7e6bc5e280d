// WatchEvents: a connection's events as a queue a test can wait on.
//
// The connection's loop hands each event to its watcher and never waits; this watcher puts
// them on a queue with room for any test's traffic (an event that finds it full or closed is
// dropped), and closes the queue when the connection ends.
#pragma once

#include <cstddef>

#include "ami/chan.hpp"
#include "ami/conn.hpp"

namespace support {

inline constexpr std::size_t kEventQueueCapacity = 1 << 16;

// Watches `conn` (once per connection) with the keep-alive's two durations.
inline ami::ChanPtr<ami::MessagePtr> WatchEvents(ami::Conn& conn,
                                                 base::Nanos idle_period = ami::kIdlePeriod,
                                                 base::Nanos ping_wait = ami::kPingWait) {
  auto events = ami::MakeChan<ami::MessagePtr>(kEventQueueCapacity);
  ami::Watcher watcher;
  watcher.idle_period = idle_period;
  watcher.ping_wait = ping_wait;
  watcher.on_event = [events](const ami::MessagePtr& msg) { (void)events->TrySend(msg); };
  watcher.on_end = [events] { events->Close(); };
  conn.Watch(std::move(watcher));
  return events;
}

}  // namespace support
