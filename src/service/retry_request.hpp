// RetryRequest: what a request for a connection attempt asks of the scheduler, and
// ShortLifeBackoff: the request after a connection that ended by itself.
//
// A request names its reason; the scheduler turns it into a due time with RetryDelays. Two
// reasons are due at once (a lost connection, new settings); the others wait their delay.
//
// Values, not thread-safe objects: RetryRequest is copied between tasks through the
// scheduler's queue; a ShortLifeBackoff is guarded by whoever owns it.
#pragma once

#include "base/clock.hpp"

namespace service {

enum class RetryReason {
  kNow,             // a connection was lost (or the service starts): try again at once
  kNewSettings,     // the settings changed: try them at once
  kAfterDial,       // the dial failed, or the exchange did not answer the login
  kAfterLogin,      // the exchange refused the login
  kAfterShortLife,  // connections in a row ended soon after their login: wait, growing
};

// The fixed delays of the delayed reasons (ServerOptions::dial_retry and login_retry).
struct RetryDelays {
  base::Nanos after_dial{};
  base::Nanos after_login{};
};

class RetryRequest {
 public:
  static RetryRequest Now() { return RetryRequest(RetryReason::kNow, {}); }
  static RetryRequest NewSettings() { return RetryRequest(RetryReason::kNewSettings, {}); }
  static RetryRequest AfterDial() { return RetryRequest(RetryReason::kAfterDial, {}); }
  static RetryRequest AfterLogin() { return RetryRequest(RetryReason::kAfterLogin, {}); }
  // The delay grows with the short lives in a row, so it travels with the request.
  static RetryRequest AfterShortLife(base::Nanos delay) {
    return RetryRequest(RetryReason::kAfterShortLife, delay);
  }

  RetryReason Reason() const { return reason_; }
  // Due as soon as it is taken: the scheduler attempts at once, unless another request is
  // already queued, which then replaces this one.
  bool AtOnce() const {
    return reason_ == RetryReason::kNow || reason_ == RetryReason::kNewSettings;
  }
  // How long after it is armed the request falls due; zero for the AtOnce ones.
  base::Nanos Delay(const RetryDelays& delays) const;

  bool operator==(const RetryRequest&) const = default;

 private:
  RetryRequest(RetryReason reason, base::Nanos delay) : reason_(reason), delay_(delay) {}

  RetryReason reason_ = RetryReason::kNow;
  base::Nanos delay_{};  // kAfterShortLife only
};

// Counts the connections in a row that ended soon after their login and says what to ask for
// after each loss. The first short life may be chance and is retried at once; from the second
// in a row the exchange is dropping us at once, and reconnecting at once would loop, so the
// delay starts at `first_delay` and doubles up to `max_delay`. A connection that lived
// `short_life` or longer starts the count afresh.
class ShortLifeBackoff {
 public:
  ShortLifeBackoff(base::Nanos short_life, base::Nanos first_delay, base::Nanos max_delay)
      : short_life_(short_life), first_delay_(first_delay), max_delay_(max_delay) {}

  // A connection ended by itself `lived` after its login.
  RetryRequest AfterLoss(base::Nanos lived);
  // Short lives in a row, the last loss included.
  int InARow() const { return short_lives_; }

 private:
  const base::Nanos short_life_;
  const base::Nanos first_delay_;
  const base::Nanos max_delay_;
  int short_lives_ = 0;  // in a row
};

}  // namespace service
