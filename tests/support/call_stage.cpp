#include "support/call_stage.hpp"

#include <optional>

#include "support/select.hpp"

namespace support {

bool CallStage::HandOn() {
  for (calls::Call& call : done_) {
    if (on_call_) {
      on_call_(std::move(call));
    } else if (!output_->Send(std::move(call))) {  // waits while the output is full
      done_.clear();
      return false;
    }
  }
  done_.clear();
  return true;
}

bool CallStage::operator()(ami::MessagePtr msg) {
  if (output_->Closed()) return false;
  if (!msg) return true;
  tracker_->Handle(*msg, done_);
  return HandOn();
}

bool CallStage::Finish() {
  if (output_->Closed()) return false;
  tracker_->Finish(done_);
  return HandOn();
}

Stage<calls::Call> MonitorCalls(base::ChanPtr<ami::MessagePtr> input, base::WallClock clock) {
  base::ChanPtr<calls::Call> output = base::MakeChan<calls::Call>(kCallsCapacity);
  return StartStage(input, output, [input, output, clock = std::move(clock)]() mutable {
    CallStage stage(output, std::move(clock));
    for (;;) {
      // Watching the output for its close ends the task even while no event comes.
      auto next =
          Select<ami::MessagePtr, ami::MessagePtr>(*input, nullptr, std::nullopt, output.get());
      if (next.ready != Ready::kFirst) return;  // output closed
      if (!next.first) {                        // input closed: the feed has ended
        stage.Finish();
        return;
      }
      if (!stage(std::move(*next.first))) return;
    }
  });
}

}  // namespace support
