#include "service/scheduler.hpp"

#include <utility>

namespace service {

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start(Attempt attempt) {
  attempt_ = std::move(attempt);
  task_ = std::jthread([this] { Run(); });
}

bool Scheduler::Request(RetryRequest request) { return requests_->Send(request); }

void Scheduler::Stop() {
  requests_->Close();
  if (task_.joinable()) task_.join();
}

void Scheduler::Run() {
  try {
    // The request waiting to fall due, if `has_pending`. (Not a std::optional: gcc 12 then
    // warns of a read of uninitialised storage that cannot happen.)
    bool has_pending = false;
    RetryRequest pending = RetryRequest::Now();
    base::Deadline due{};
    auto arm = [&](const RetryRequest& request) {
      has_pending = true;
      pending = request;
      if (!request.AtOnce()) due = base::DeadlineAfter(request.Delay(delays_));
    };
    for (;;) {
      base::Received<RetryRequest> taken;
      if (!has_pending) {
        std::optional<RetryRequest> next = requests_->Receive();
        taken = next ? base::Received<RetryRequest>{base::RecvStatus::kValue, next}
                     : base::Received<RetryRequest>{base::RecvStatus::kClosed, std::nullopt};
      } else if (pending.AtOnce()) {
        taken = requests_->TryReceive();  // a queued request still replaces the pending one
      } else {
        taken = requests_->ReceiveUntil(due);
      }
      if (taken.status == base::RecvStatus::kClosed) return;
      if (taken.status == base::RecvStatus::kValue) {
        arm(*taken.value);
        continue;
      }
      // The pending request fell due. SetConfig callers are released by attempt count, so a
      // request for new settings that a later request replaced still has its caller released.
      has_pending = false;
      if (std::optional<RetryRequest> retry = attempt_()) arm(*retry);
    }
  } catch (...) {
    // Nothing here throws by design; a failure must not take the process down with it.
  }
}

}  // namespace service
