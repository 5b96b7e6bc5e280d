#include "support/call_stage.hpp"

#include <chrono>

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
  if (by_clock_) {
    tracker_->Handle(*msg, base::Instant{}, done_);
  } else {
    tracker_->Handle(*msg, done_);
  }
  return HandOn();
}

bool CallStage::Finish() {
  if (output_->Closed()) return false;
  tracker_->Finish(done_);
  return HandOn();
}

namespace {

// How often an idle tracker task looks whether its consumer has gone.
constexpr base::Nanos kOutputCheck = std::chrono::milliseconds(10);

}  // namespace

Stage<calls::Call> MonitorCalls(ami::ChanPtr<ami::MessagePtr> input, base::WallClock clock) {
  ami::ChanPtr<calls::Call> output = ami::MakeChan<calls::Call>(kCallsCapacity);
  return StartStage(input, output, [input, output, clock = std::move(clock)]() mutable {
    CallStage stage(output, std::move(clock));
    for (;;) {
      // The output's close is looked at between receives that end after a short while, so the
      // task ends soon after its consumer has gone even while no event comes.
      ami::Received<ami::MessagePtr> next = input->ReceiveUntil(base::DeadlineAfter(kOutputCheck));
      if (output->Closed()) return;
      switch (next.status) {
        case ami::RecvStatus::kTimeout:
          continue;
        case ami::RecvStatus::kClosed:  // the feed has ended
          stage.Finish();
          return;
        case ami::RecvStatus::kValue:
          if (!stage(std::move(*next.value))) return;
          break;
      }
    }
  });
}

}  // namespace support
