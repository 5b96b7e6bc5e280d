#include "service/pipeline.hpp"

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
        calls::CallStage track(output, std::move(clock), std::move(on_call));
        auto hand_on = [&](ami::MessagePtr msg) {
          if (figures) figures->CountMessage();
          const bool more = track(std::move(msg));
          if (figures) {
            figures->calls_in_progress.store(track.Tracker().CallsInProgress(),
                                             std::memory_order_relaxed);
          }
          return more;
        };
        ami::RunKeepAlive(*input, *conn, options, hand_on, output.get());
        // The connection has ended: a conversation waiting for the next event is complete.
        track.Finish();
      });
}

}  // namespace service
