// What each retry request waits for, and the requests after connections that end by
// themselves: the rules the scheduler and the status's "next attempt" both rest on.
#include "service/retry_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service {
namespace {

using namespace std::chrono_literals;

TEST(RetryRequestTest, EachReasonFallsDueAfterItsOwnDelay) {
  const RetryDelays delays{.after_dial = 30s, .after_login = 300s};
  struct Case {
    std::string name;
    RetryRequest request;
    bool at_once;
    base::Nanos delay;
  };
  const std::vector<Case> cases = {
      {"lost connection", RetryRequest::Now(), true, 0s},
      {"new settings", RetryRequest::NewSettings(), true, 0s},
      {"failed dial", RetryRequest::AfterDial(), false, 30s},
      {"refused login", RetryRequest::AfterLogin(), false, 300s},
      {"short lives", RetryRequest::AfterShortLife(4s), false, 4s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request.AtOnce(), c.at_once);
    EXPECT_EQ(c.request.Delay(delays), c.delay);
  }
}

TEST(ShortLifeBackoffTest, DelayDoublesFromTheSecondShortLifeUpToTheCapAndResetsAfterALongOne) {
  ShortLifeBackoff backoff(/*short_life=*/5s, /*first_delay=*/1s, /*max_delay=*/30s);
  struct Step {
    base::Nanos lived;
    RetryRequest expected;
  };
  const std::vector<Step> steps = {
      {1s, RetryRequest::Now()},  // the first short life may be chance
      {1s, RetryRequest::AfterShortLife(1s)},
      {4s, RetryRequest::AfterShortLife(2s)},
      {0s, RetryRequest::AfterShortLife(4s)},
      {1s, RetryRequest::AfterShortLife(8s)},
      {1s, RetryRequest::AfterShortLife(16s)},
      {1s, RetryRequest::AfterShortLife(30s)},  // 32 s capped
      {1s, RetryRequest::AfterShortLife(30s)},
      {5s, RetryRequest::Now()},  // lived long enough: the count starts afresh
      {1s, RetryRequest::Now()},
      {1s, RetryRequest::AfterShortLife(1s)},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("loss " + std::to_string(i + 1));
    EXPECT_EQ(backoff.AfterLoss(steps[i].lived), steps[i].expected);
  }
}

}  // namespace
}  // namespace service
