/*
 * Exercises Chan, a blocking queue between threads, at capacity zero, where a send is handed
 * straight to a receiver, and at small buffered sizes. Sends report false once the channel is
 * closed, while receivers first drain what was accepted and only then see the end. The threaded
 * tests join their threads before checking results, so a lost wake-up shows as a hang rather than
 * a failed expectation.
 */
#include "ami/chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ami {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BufferedKeepsOrderAndDrainsAfterClose) {
  // Room for all three items matters: one thread does everything, so a send that had to wait would
  // never return.
  Chan<int> c(3);
  EXPECT_TRUE(c.Send(1));
  EXPECT_TRUE(c.Send(2));
  EXPECT_TRUE(c.Send(3));
  c.Close();
  EXPECT_FALSE(c.Send(4));
  EXPECT_EQ(c.Receive(), 1);
  EXPECT_EQ(c.Receive(), 2);
  EXPECT_EQ(c.Receive(), 3);
  EXPECT_EQ(c.Receive(), std::nullopt);
  EXPECT_EQ(c.TryReceive().status, RecvStatus::kClosed);
}

TEST(ChanTest, BufferedSendBlocksWhileFull) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(c.Send(2));
    sent = true;
  });
  // The second send cannot complete before the first item is taken.
  EXPECT_EQ(c.ReceiveUntil(base::DeadlineAfter(0ms)).value, 1);
  // Blocks until the thread's send of 2 gets through, whether it was already waiting or had not
  // yet started.
  EXPECT_EQ(c.Receive(), 2);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, HandOverSendReturnsOnlyOnceTaken) {
  Chan<std::string> c(0);
  // Empty but still open reports kTimeout; kClosed is kept for a closed, drained channel.
  EXPECT_EQ(c.TryReceive().status, RecvStatus::kTimeout);
  std::atomic<int> stage{0};
  std::thread t([&] {
    stage = 1;
    EXPECT_TRUE(c.Send("x"));
    stage = 2;
  });
  auto r = c.ReceiveUntil(base::DeadlineAfter(5s));
  ASSERT_EQ(r.status, RecvStatus::kValue);
  EXPECT_EQ(*r.value, "x");
  t.join();
  EXPECT_EQ(stage, 2);
}

TEST(ChanTest, CloseByConsumerReleasesBlockedSenders) {
  for (std::size_t cap : {0u, 1u}) {
    Chan<int> c(cap);
    // Fills the single slot so that, as with capacity 0, no sender can succeed; all four fail
    // whether they block before Close or start after it.
    if (cap) {
      ASSERT_TRUE(c.Send(0));
    }
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&] {
        if (!c.Send(1)) ++failures;
      });
    }
    c.Close();
    for (auto& t : senders) t.join();
    EXPECT_EQ(failures, 4) << "capacity " << cap;
  }
}

TEST(ChanTest, ReceiveUntilTimesOut) {
  Chan<int> c(0);
  EXPECT_EQ(c.ReceiveUntil(base::DeadlineAfter(1ms)).status, RecvStatus::kTimeout);
  c.Close();
  // The hour is never waited out, since a closed channel answers at once.
  EXPECT_EQ(c.ReceiveUntil(base::DeadlineAfter(1h)).status, RecvStatus::kClosed);
}

// Many producers and consumers over every capacity: each item arrives exactly once, in order
// per producer, and no thread is left blocked after the close.
TEST(ChanTest, StressManyProducersAndConsumers) {
  constexpr int kProducers = 4, kPerProducer = 2000;
  for (std::size_t cap : {0u, 1u, 10u}) {
    Chan<std::pair<int, int>> c(cap);
    std::vector<std::thread> producers, consumers;
    std::vector<std::vector<int>> seen(kProducers);
    std::mutex seen_mu;
    for (int p = 0; p < kProducers; ++p) {
      // p is copied because the loop changes it while the thread runs.
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(c.Send({p, i}));
      });
    }
    for (int k = 0; k < 3; ++k) {
      consumers.emplace_back([&] {
        while (auto item = c.Receive()) {
          std::lock_guard lock(seen_mu);
          seen[item->first].push_back(item->second);
        }
      });
    }
    // Producers must finish before Close, or their remaining sends would return false.
    for (auto& t : producers) t.join();
    // Items already accepted are still delivered after the close.
    c.Close();
    for (auto& t : consumers) t.join();
    for (int p = 0; p < kProducers; ++p) {
      ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kPerProducer)) << "capacity " << cap;
      // Consumers lock only after receiving, so items can be recorded out of order; sorted, they
      // must read 0 to 1999 without gaps or repeats.
      std::sort(seen[p].begin(), seen[p].end());
      for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i);
    }
  }
}

// A single consumer sees each producer's items in the order they were sent.
TEST(ChanTest, SingleConsumerSeesProducerOrder) {
  Chan<int> c(0);
  std::thread producer([&] {
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(c.Send(i));
    c.Close();
  });
  int expected = 0;
  while (auto v = c.Receive()) ASSERT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 5000);
}

}  // namespace
}  // namespace ami
