// The monitoring pipeline of one connection: what runs on the connection's loop for each event
// (the message log's hook, the call tracker, the hand-over of completed calls), and the live
// figures the service's status reads from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "ami/conn.hpp"
#include "ami/message.hpp"
#include "base/clock.hpp"
#include "base/console.hpp"
#include "calls/call_tracker.hpp"

namespace service {

// Live figures of one pipeline, for the service's status. The connection's loop is the only
// writer of the fields below (each a relaxed load and store: no lock, no read-modify-write and
// no allocation per message); any task may read them.
struct StageFigures {
  base::WallClock clock = base::SystemClock();       // read once per message
  std::atomic<std::uint64_t> messages{0};            // events taken
  std::atomic<std::int64_t> last_message_at{0};      // ns since the epoch; 0 before the first
  std::atomic<std::uint64_t> calls_in_progress{0};   // answered, not ended
  std::atomic<std::uint64_t>* calls_lost = nullptr;  // + the calls that ended unseen

  // Called on the loop for each event it takes.
  void CountMessage() {
    messages.store(messages.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    last_message_at.store(clock().time_since_epoch().count(), std::memory_order_relaxed);
  }
};

struct PipelineOptions {
  base::Nanos idle_period = ami::kIdlePeriod;
  base::Nanos ping_wait = ami::kPingWait;
  base::Console* console = nullptr;  // "Calls lost while disconnected"; null: standard output
  // Called with every event before the tracker sees it (the message log), and after the
  // events of each socket read. Empty: nothing is called. Must not wait for a disk.
  std::function<void(const ami::Message&)> on_message;
  std::function<void()> on_batch_end;
  // Each completed call, on the loop. The service hands it to the record writer; it must not
  // wait for anything slow.
  std::function<void(calls::Call&&)> on_call;
  // Once the connection has ended and the tracker has handed on what its end completes; on the
  // loop. It must not drop the last reference to the connection.
  std::function<void()> on_end;
  // After a batch of events that changed the conversations going on, and at the end, on the
  // loop: the tracker, to keep them (CallTracker::LiveCalls). Must not wait for a disk.
  std::function<void(const calls::CallTracker&)> on_live_change;
  // Updated on the loop when not null; must outlive the connection's loop.
  StageFigures* figures = nullptr;
  // The tracker to follow calls with (one that followed an earlier connection to the same
  // exchange), used only by the connection's loop until on_end; a new one when empty.
  std::shared_ptr<calls::CallTracker> tracker;
  // The tracker followed an earlier connection (it has been told to Resume): the exchange is
  // asked which channels are still up ("Action: Status"), and its listing comes with the
  // events. An exchange that refuses to list them (a manager user without the right to ask)
  // leaves no way to tell which calls went on: the refusal counts as a listing that named no
  // channel, so the calls from before are counted lost instead of staying in progress forever.
  bool list_channels = false;
};

// Makes the connection's loop follow its calls: each event goes through the message log's
// hook and the tracker (which times each event by its arrival stamp, or else by `clocks`), each
// completed call to on_call, and
// the keep-alive runs beside them. Call once per connection.
void FollowCalls(ami::Conn& conn, PipelineOptions options, base::Clocks clocks = {});

}  // namespace service
