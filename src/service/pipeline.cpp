#include "service/pipeline.hpp"

#include <string>
#include <utility>
#include <vector>

namespace service {

namespace {

// The loop's state of one pipeline, shared by the watcher's functions.
struct Follower {
  PipelineOptions options;
  std::shared_ptr<calls::CallTracker> tracker;
  std::vector<calls::Call> done;
  std::uint64_t lost = 0;
  std::uint64_t live_changes = 0;

  // Tells of a change of the conversations going on since the last time.
  void TellLive() {
    if (!options.on_live_change || tracker->LiveChanges() == live_changes) return;
    live_changes = tracker->LiveChanges();
    options.on_live_change(*tracker);
  }

  void HandOn() {
    StageFigures* figures = options.figures;
    for (calls::Call& call : done) {
      if (options.on_call) options.on_call(std::move(call));
    }
    done.clear();
    if (tracker->CallsLost() != lost) {
      const std::uint64_t newly = tracker->CallsLost() - lost;
      lost = tracker->CallsLost();
      base::Console& console = options.console ? *options.console : base::StdoutConsole();
      console.Line("Calls lost while disconnected: " + std::to_string(newly));
      if (figures && figures->calls_lost) figures->calls_lost->fetch_add(newly);
    }
    if (figures) {
      figures->calls_in_progress.store(tracker->CallsInProgress(), std::memory_order_relaxed);
    }
  }
};

}  // namespace

void FollowCalls(ami::Conn& conn, PipelineOptions options, base::Clocks clocks) {
  auto follower = std::make_shared<Follower>();
  follower->tracker =
      options.tracker ? options.tracker : std::make_shared<calls::CallTracker>(std::move(clocks));
  follower->lost = follower->tracker->CallsLost();
  follower->live_changes = follower->tracker->LiveChanges();
  follower->options = std::move(options);
  ami::Watcher watcher;
  watcher.idle_period = follower->options.idle_period;
  watcher.ping_wait = follower->options.ping_wait;
  watcher.on_event = [f = follower.get()](const ami::MessagePtr& msg) {
    if (f->options.figures) f->options.figures->CountMessage();
    if (f->options.on_message) f->options.on_message(*msg);
    f->tracker->Handle(*msg, f->done);
    f->HandOn();
  };
  watcher.on_batch_end = [f = follower.get()] {
    f->TellLive();
    if (f->options.on_batch_end) f->options.on_batch_end();
  };
  // The watcher's last function holds the follower: the loop drops it after the end.
  watcher.on_end = [follower]() {
    // A conversation waiting for the next event is complete.
    follower->tracker->Finish(follower->done);
    follower->HandOn();
    follower->TellLive();
    if (follower->options.on_end) follower->options.on_end();
  };
  // A resumed tracker's calls are in progress from the start, not from the first event.
  if (StageFigures* figures = follower->options.figures) {
    figures->calls_in_progress.store(follower->tracker->CallsInProgress(),
                                     std::memory_order_relaxed);
  }
  const bool list_channels = follower->options.list_channels;
  conn.Watch(std::move(watcher));
  if (list_channels) {
    ami::Message status;
    status.type = "Action";
    status.value = "Status";
    status.params.emplace();
    // The answer comes on the loop, in its place among the events.
    (void)conn.ActionThen(status, [follower](const ami::MessagePtr& response) {
      if (!response || response->value == "Success") return;
      ami::Message none;  // the end of a listing that named no channel
      none.type = "Event";
      none.value = ami::Canonical("StatusComplete");
      none.params.emplace();
      follower->tracker->Handle(none, follower->done);
      follower->HandOn();
    });
  }
}

}  // namespace service
