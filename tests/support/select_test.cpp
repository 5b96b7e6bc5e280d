/*
 * Checks what Select reports for a value, a closed channel and a passed deadline, that two ready
 * channels both get their turn, and that a watched channel matters only through its close. Threads
 * supply the values and calls that must come from outside the selecting thread.
 */
#include "support/select.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace support {
namespace {

using namespace std::chrono_literals;
using base::Chan;
using base::DeadlineAfter;

TEST(SelectTest, SeesEitherChannelCloseOrDeadline) {
  Chan<int> a(1), b(1);
  EXPECT_EQ((Select(a, &b, DeadlineAfter(1ms)).ready), Ready::kDeadline);

  ASSERT_TRUE(b.Send(7));
  auto s = Select(a, &b, DeadlineAfter(1h));
  EXPECT_EQ(s.ready, Ready::kSecond);
  EXPECT_EQ(s.second, 7);

  // The result is the same whether the value arrives before Select starts or while it waits.
  std::thread t([&] { a.Send(5); });
  s = Select(a, &b, std::nullopt);
  t.join();
  EXPECT_EQ(s.ready, Ready::kFirst);
  EXPECT_EQ(s.first, 5);

  b.Close();
  s = Select(a, &b, DeadlineAfter(1h));
  EXPECT_EQ(s.ready, Ready::kSecond);
  // A closed channel counts as ready but carries no value, which tells it from a received item.
  EXPECT_FALSE(s.second.has_value());

  // A null second channel: only the first and the deadline count.
  EXPECT_EQ((Select<int, int>(a, nullptr, DeadlineAfter(1ms)).ready), Ready::kDeadline);
}

TEST(SelectTest, TakesFromHandOverSender) {
  // With no capacity, the value has to pass straight from the blocked sender to Select.
  Chan<int> a(0);
  Chan<int> b(0);
  std::thread t([&] { EXPECT_TRUE(b.Send(3)); });
  auto s = Select(a, &b, DeadlineAfter(10s));
  t.join();
  ASSERT_EQ(s.ready, Ready::kSecond);
  EXPECT_EQ(s.second, 3);
}

TEST(SelectTest, IsFairWhenBothAreReady) {
  Chan<int> a(100), b(100);
  for (int i = 0; i < 100; ++i) {
    a.Send(i);
    b.Send(i);
  }
  // Neither channel can run dry, as 100 calls take at most 100 items from either. The first check
  // alternates per call, so each channel should win about 50 times.
  int firsts = 0;
  for (int i = 0; i < 100; ++i) {
    if (Select(a, &b, DeadlineAfter(1s)).ready == Ready::kFirst) ++firsts;
  }
  EXPECT_GT(firsts, 0);
  EXPECT_LT(firsts, 100);
}

// A Select that also watches a channel for its close returns when that channel closes, and
// not while a value is ready on the others.
TEST(SelectTest, ReturnsWhenTheWatchedChannelCloses) {
  Chan<int> a(1);
  Chan<std::string> watched(1);
  ASSERT_TRUE(a.Send(7));
  watched.Close();
  auto s = Select<int, int, std::string>(a, nullptr, std::nullopt, &watched);
  // The waiting value wins although the watched channel is already closed.
  ASSERT_EQ(s.ready, Ready::kFirst);
  EXPECT_EQ(s.first, 7);

  Chan<std::string> open_watch(1);
  // The first channel is empty by now and there is no deadline, so only the close can end this
  // call.
  auto waiter = std::async(std::launch::async, [&] {
    return Select<int, int, std::string>(a, nullptr, std::nullopt, &open_watch).ready;
  });
  open_watch.Close();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), Ready::kWatchClosed);
}

}  // namespace
}  // namespace support
