// The scheduler's replacement rules, with a scripted attempt in place of a connection attempt.
// Delays that must not pass are an hour: an attempt that comes anyway shows a request that was
// not replaced.
#include "service/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "ami/chan.hpp"
#include "support/eventually.hpp"

namespace service {
namespace {

using namespace std::chrono_literals;

constexpr base::Nanos kNever = 1h;

// Counts attempts and returns, for the i-th, the i-th scripted retry (none beyond the
// script). With `hold_first`, the first attempt says it has begun on `entered` and waits for
// `release`.
struct ScriptedAttempts {
  std::vector<std::optional<RetryRequest>> retries;
  bool hold_first = false;
  std::atomic<int> count{0};
  ami::ChanPtr<int> entered = ami::MakeChan<int>(1);
  ami::ChanPtr<int> release = ami::MakeChan<int>(1);

  Scheduler::Attempt Function() {
    return [this]() -> std::optional<RetryRequest> {
      const int n = count.load();
      if (n == 0 && hold_first) {
        (void)entered->Send(1);
        (void)release->Receive();
      }
      count.store(n + 1);
      return static_cast<std::size_t>(n) < retries.size() ? retries[n] : std::nullopt;
    };
  }
  bool Reached(int n) {
    return support::Eventually([&] { return count.load() >= n; });
  }
};

TEST(SchedulerTest, ARequestReplacesThePendingDelayedOne) {
  ScriptedAttempts attempts;
  attempts.retries = {RetryRequest::AfterLogin(), RetryRequest::AfterDial()};
  Scheduler scheduler({.after_dial = kNever, .after_login = kNever});
  scheduler.Start(attempts.Function());
  ASSERT_TRUE(scheduler.Request(RetryRequest::Now()));
  ASSERT_TRUE(attempts.Reached(1));
  // The first attempt's retry is an hour away: only the replacing request brings the second.
  ASSERT_TRUE(scheduler.Request(RetryRequest::NewSettings()));
  ASSERT_TRUE(attempts.Reached(2));
  // Stopping with a request pending an hour ends the task at once.
  scheduler.Stop();
  EXPECT_EQ(attempts.count.load(), 2);
  EXPECT_FALSE(scheduler.Request(RetryRequest::Now()));
}

TEST(SchedulerTest, ARequestQueuedDuringAnAttemptReplacesTheAttemptsRetry) {
  ScriptedAttempts attempts;
  attempts.retries = {RetryRequest::AfterLogin()};
  attempts.hold_first = true;
  Scheduler scheduler({.after_dial = kNever, .after_login = kNever});
  scheduler.Start(attempts.Function());
  ASSERT_TRUE(scheduler.Request(RetryRequest::Now()));
  ASSERT_TRUE(attempts.entered->Receive());
  // Queued while the attempt runs; the attempt then asks for a retry an hour away.
  ASSERT_TRUE(scheduler.Request(RetryRequest::Now()));
  ASSERT_TRUE(attempts.release->Send(1));
  EXPECT_TRUE(attempts.Reached(2));
}

TEST(SchedulerTest, ADelayedRetryFallsDueByItself) {
  ScriptedAttempts attempts;
  attempts.retries = {RetryRequest::AfterDial(), RetryRequest::AfterShortLife(1ms),
                      RetryRequest::AfterLogin()};
  Scheduler scheduler({.after_dial = 1ms, .after_login = 1ms});
  scheduler.Start(attempts.Function());
  ASSERT_TRUE(scheduler.Request(RetryRequest::Now()));
  EXPECT_TRUE(attempts.Reached(4));
}

TEST(SchedulerTest, AnIdleSchedulerIsStartedAgainByTheNextRequest) {
  // Between requests the scheduler holds no task; each request still gets its attempt.
  ScriptedAttempts attempts;
  Scheduler scheduler({.after_dial = kNever, .after_login = kNever});
  scheduler.Start(attempts.Function());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(scheduler.Request(RetryRequest::Now()));
    ASSERT_TRUE(attempts.Reached(i));
  }
  scheduler.Stop();
  EXPECT_EQ(attempts.count.load(), 3);
}

}  // namespace
}  // namespace service
