#include "service/pipeline.hpp"

#include <string>
#include <utility>

namespace service {

base::Stage<calls::Call> KeepAliveTracker(base::ChanPtr<ami::MessagePtr> input,
                                          std::shared_ptr<ami::Conn> conn,
                                          const PipelineOptions& options, base::WallClock clock) {
  base::ChanPtr<calls::Call> output = base::MakeChan<calls::Call>(calls::kCallsCapacity);
  return base::StartStage(
      input, output,
      [input, output, conn = std::move(conn), options, clock = std::move(clock)]() mutable {
        StageFigures* figures = options.figures;
        std::function<void(calls::Call&&)> on_call;
        if (options.on_call) {
          on_call = [&options, figures](calls::Call&& call) {
            // Counted before the hand-over, so the consumer never lowers it below zero.
            if (figures && figures->calls_waiting) figures->calls_waiting->fetch_add(1);
            options.on_call(std::move(call));
          };
        }
        std::shared_ptr<calls::CallTracker> tracker = options.tracker;
        if (!tracker) tracker = std::make_shared<calls::CallTracker>(std::move(clock));
        calls::CallStage track(output, tracker, std::move(on_call));
        std::uint64_t lost = tracker->CallsLost();
        auto hand_on = [&](ami::MessagePtr msg) {
          if (figures) figures->CountMessage();
          const bool more = track(std::move(msg));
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
          return more;
        };
        ami::RunKeepAlive(*input, *conn, options, hand_on, output.get());
        // The connection has ended: a conversation waiting for the next event is complete.
        track.Finish();
      });
}

}  // namespace service
