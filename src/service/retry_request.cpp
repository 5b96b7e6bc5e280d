/*
 * Turns the reason for a retry into a wait, and a run of short-lived connections into a growing
 * delay.
 */
#include "service/retry_request.hpp"

#include <algorithm>

namespace service {

base::Nanos RetryRequest::Delay(const RetryDelays& delays) const {
  switch (reason_) {
    case RetryReason::kAfterDial:
      return delays.after_dial;
    case RetryReason::kAfterLogin:
      return delays.after_login;
    case RetryReason::kAfterShortLife:
      return delay_;
    case RetryReason::kNow:
    case RetryReason::kNewSettings:
      break;
  }
  return base::Nanos(0);
}

RetryRequest ShortLifeBackoff::AfterLoss(base::Nanos lived) {
  if (lived >= short_life_) {
    short_lives_ = 0;
    return RetryRequest::Now();
  }
  if (++short_lives_ < 2) return RetryRequest::Now();
  base::Nanos delay = first_delay_;
  // With a first delay of 1 s and a maximum of 5 s, losses two to five in a row wait 1, 2, 4 and 5
  // s.
  for (int i = 2; i < short_lives_ && delay < max_delay_; ++i) delay *= 2;
  return RetryRequest::AfterShortLife(std::min(delay, max_delay_));
}

}  // namespace service
