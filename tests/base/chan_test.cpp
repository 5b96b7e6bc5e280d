#include "base/chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BufferedKeepsOrderAndDrainsAfterClose) {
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
  EXPECT_EQ(c.ReceiveUntil(DeadlineAfter(0ms)).value, 1);
  EXPECT_EQ(c.Receive(), 2);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, HandOverSendReturnsOnlyOnceTaken) {
  Chan<std::string> c(0);
  EXPECT_EQ(c.TryReceive().status, RecvStatus::kTimeout);
  std::atomic<int> stage{0};
  std::thread t([&] {
    stage = 1;
    EXPECT_TRUE(c.Send("x"));
    stage = 2;
  });
  auto r = c.ReceiveUntil(DeadlineAfter(5s));
  ASSERT_EQ(r.status, RecvStatus::kValue);
  EXPECT_EQ(*r.value, "x");
  t.join();
  EXPECT_EQ(stage, 2);
}

TEST(ChanTest, CloseByConsumerReleasesBlockedSenders) {
  for (std::size_t cap : {0u, 1u}) {
    Chan<int> c(cap);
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
  EXPECT_EQ(c.ReceiveUntil(DeadlineAfter(1ms)).status, RecvStatus::kTimeout);
  c.Close();
  EXPECT_EQ(c.ReceiveUntil(DeadlineAfter(1h)).status, RecvStatus::kClosed);
}

TEST(ChanTest, SelectSeesEitherChannelCloseOrDeadline) {
  Chan<int> a(1), b(1);
  EXPECT_EQ((Select(a, &b, DeadlineAfter(1ms)).ready), Ready::kDeadline);

  ASSERT_TRUE(b.Send(7));
  auto s = Select(a, &b, DeadlineAfter(1h));
  EXPECT_EQ(s.ready, Ready::kSecond);
  EXPECT_EQ(s.second, 7);

  std::thread t([&] { a.Send(5); });
  s = Select(a, &b, std::nullopt);
  t.join();
  EXPECT_EQ(s.ready, Ready::kFirst);
  EXPECT_EQ(s.first, 5);

  b.Close();
  s = Select(a, &b, DeadlineAfter(1h));
  EXPECT_EQ(s.ready, Ready::kSecond);
  EXPECT_FALSE(s.second.has_value());

  // A null second channel: only the first and the deadline count.
  EXPECT_EQ((Select<int, int>(a, nullptr, DeadlineAfter(1ms)).ready), Ready::kDeadline);
}

TEST(ChanTest, SelectTakesFromHandOverSender) {
  Chan<int> a(0);
  Chan<int> b(0);
  std::thread t([&] { EXPECT_TRUE(b.Send(3)); });
  auto s = Select(a, &b, DeadlineAfter(10s));
  t.join();
  ASSERT_EQ(s.ready, Ready::kSecond);
  EXPECT_EQ(s.second, 3);
}

TEST(ChanTest, SelectIsFairWhenBothAreReady) {
  Chan<int> a(100), b(100);
  for (int i = 0; i < 100; ++i) {
    a.Send(i);
    b.Send(i);
  }
  int firsts = 0;
  for (int i = 0; i < 100; ++i) {
    if (Select(a, &b, DeadlineAfter(1s)).ready == Ready::kFirst) ++firsts;
  }
  EXPECT_GT(firsts, 0);
  EXPECT_LT(firsts, 100);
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
    for (auto& t : producers) t.join();
    // Items already accepted are still delivered after the close.
    c.Close();
    for (auto& t : consumers) t.join();
    for (int p = 0; p < kProducers; ++p) {
      ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kPerProducer)) << "capacity " << cap;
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

// Closes a channel unless disarmed within 10 s, so that a missing wake-up fails a test instead
// of hanging it (the close releases every sender and receiver still waiting).
class Watchdog {
 public:
  template <class T>
  explicit Watchdog(Chan<T>& ch)
      : task_(std::async(std::launch::async, [this, &ch] {
          if (disarm_.ReceiveUntil(DeadlineAfter(10s)).status == RecvStatus::kTimeout) ch.Close();
        })) {}
  void Disarm() { disarm_.Close(); }

 private:
  Chan<int> disarm_{0};
  std::future<void> task_;  // its destructor waits for the task
};

// A sender that defers the wake-up: the item is queued at once, and a receiver already
// waiting (in Receive, or in Select) is woken by Flush, by the sender having to wait for room,
// by a later send that wakes at once, or by Close. A missing wake-up leaves the waiter asleep
// until the watchdog closes the channel.
TEST(ChanTest, DeferredWakeReachesWaitingReceiverAndSelect) {
  enum class How { kFlush, kFullQueue, kSendNow, kClose };
  const struct {
    const char* name;
    How how;
  } kCases[] = {{"Flush", How::kFlush},
                {"full queue", How::kFullQueue},
                {"send that wakes at once", How::kSendNow},
                {"Close", How::kClose}};
  for (const auto& c : kCases) {
    for (const bool select : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (select ? ", Select" : ", Receive"));
      Chan<int> ch(1);
      Chan<int> other(1);  // never ready: the Select can only be woken through ch
      Watchdog watchdog(ch);
      std::atomic<bool> waiting{false};
      auto receiver = std::async(std::launch::async, [&]() -> std::optional<int> {
        waiting = true;
        if (select) return Select(ch, &other, std::nullopt).first;
        return ch.Receive();
      });
      while (!waiting) std::this_thread::yield();
      ASSERT_TRUE(ch.Send(1, Wake::kLater));
      switch (c.how) {
        case How::kFlush:
          ch.Flush();
          break;
        case How::kFullQueue:
          // Blocks until the receiver took 1, which it can only do once woken.
          ASSERT_TRUE(ch.Send(2, Wake::kLater));
          break;
        case How::kSendNow:
          // The queue is full: the send waits for room, as in the case above, and must wake
          // the receiver first; the deferred item is announced with it.
          ASSERT_TRUE(ch.Send(2, Wake::kNow));
          break;
        case How::kClose:
          ch.Close();
          break;
      }
      ASSERT_EQ(receiver.wait_for(10s), std::future_status::ready) << "the receiver was not woken";
      EXPECT_EQ(receiver.get(), 1);  // deferred items keep their order and are not dropped
      watchdog.Disarm();
      if (c.how != How::kClose) ch.Close();
      if (c.how == How::kFullQueue || c.how == How::kSendNow) {
        EXPECT_EQ(ch.Receive(), 2);
      }
      EXPECT_EQ(ch.Receive(), std::nullopt);
    }
  }
}

// Several deferred items, several waiting receivers: one Flush wakes each of them, and a
// later send that wakes at once does so too, not just one receiver.
TEST(ChanTest, FlushWakesEveryReceiverForSeveralDeferredItems) {
  for (const bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "Flush" : "send that wakes at once");
    Chan<int> ch(3);
    Watchdog watchdog(ch);
    std::atomic<int> waiting{0};
    std::vector<std::future<std::optional<int>>> receivers;
    for (int i = 0; i < 3; ++i) {
      receivers.push_back(std::async(std::launch::async, [&] {
        ++waiting;
        return ch.Receive();
      }));
    }
    while (waiting < 3) std::this_thread::yield();
    ASSERT_TRUE(ch.Send(1, Wake::kLater));
    ASSERT_TRUE(ch.Send(2, Wake::kLater));
    if (flush) {
      ASSERT_TRUE(ch.Send(3, Wake::kLater));
      ch.Flush();
    } else {
      ASSERT_TRUE(ch.Send(3, Wake::kNow));
    }
    int sum = 0;
    for (auto& r : receivers) {
      ASSERT_EQ(r.wait_for(10s), std::future_status::ready) << "a receiver was not woken";
      std::optional<int> v = r.get();
      ASSERT_TRUE(v);
      sum += *v;
    }
    EXPECT_EQ(sum, 6);
    watchdog.Disarm();
  }
}

// SendAll: every item arrives once and in order, also when the batch is larger than the
// capacity (the sender waits for room), and a receiver already waiting, in Receive or in
// Select, is woken. Capacity 0 hands the items over one by one.
TEST(ChanTest, SendAllDeliversInOrderAndWakesWaitingReceivers) {
  for (const std::size_t capacity :
       {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{10}}) {
    for (const bool select : {false, true}) {
      SCOPED_TRACE(std::to_string(capacity) + (select ? ", Select" : ", Receive"));
      Chan<int> ch(capacity);
      Chan<int> other(1);  // never ready: the Select can only be woken through ch
      Watchdog watchdog(ch);
      std::atomic<bool> waiting{false};
      auto receiver = std::async(std::launch::async, [&] {
        std::vector<int> got;
        waiting = true;
        for (;;) {
          std::optional<int> v = select ? Select(ch, &other, std::nullopt).first : ch.Receive();
          if (!v) return got;
          got.push_back(*v);
        }
      });
      while (!waiting) std::this_thread::yield();
      std::vector<int> items;
      std::vector<int> want;
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 7; ++i) {
          items.push_back(round * 100 + i);
          want.push_back(round * 100 + i);
        }
        ASSERT_TRUE(ch.SendAll(items));
        EXPECT_TRUE(items.empty());
      }
      ch.Close();
      ASSERT_EQ(receiver.wait_for(10s), std::future_status::ready);
      watchdog.Disarm();
      EXPECT_EQ(receiver.get(), want);
    }
  }
}

// A consumer that closes the channel while a batch waits for room releases the sender: SendAll
// returns false and the items not accepted are dropped.
TEST(ChanTest, SendAllFailsWhenClosedWhileWaitingForRoom) {
  Chan<int> ch(2);
  std::vector<int> items{1, 2, 3, 4, 5};
  auto sender = std::async(std::launch::async, [&] { return ch.SendAll(items); });
  EXPECT_EQ(ch.Receive(), 1);  // the first two went in at once; the sender now waits for room
  ch.Close();
  ASSERT_EQ(sender.wait_for(10s), std::future_status::ready) << "the sender was not released";
  EXPECT_FALSE(sender.get());
  EXPECT_TRUE(items.empty());
  std::vector<int> rest;
  while (std::optional<int> v = ch.Receive()) rest.push_back(*v);
  // What was accepted before the close is still drained, in order, and nothing else.
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front(), 2);
  for (std::size_t i = 1; i < rest.size(); ++i) EXPECT_EQ(rest[i], rest[i - 1] + 1);
  EXPECT_LE(rest.size(), 3u);
  std::vector<int> more{9};
  EXPECT_FALSE(ch.SendAll(more));
}

// A producer that defers every wake-up and flushes only now and then, against a consumer
// that blocks: every item arrives, in order.
TEST(ChanTest, DeferredWakeKeepsOrderUnderLoad) {
  Chan<int> c(10);
  std::thread producer([&] {
    for (int i = 0; i < 20000; ++i) {
      ASSERT_TRUE(c.Send(i, Wake::kLater));
      if (i % 7 == 0) c.Flush();
    }
    c.Flush();
    c.Close();
  });
  int expected = 0;
  while (auto v = c.Receive()) ASSERT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 20000);
}

// A Select that also watches a channel for its close returns when that channel closes, and
// not while a value is ready on the others.
TEST(ChanTest, SelectReturnsWhenTheWatchedChannelCloses) {
  Chan<int> a(1);
  Chan<std::string> watched(1);
  ASSERT_TRUE(a.Send(7));
  watched.Close();
  auto s = Select<int, int, std::string>(a, nullptr, std::nullopt, &watched);
  ASSERT_EQ(s.ready, Ready::kFirst);
  EXPECT_EQ(s.first, 7);

  Chan<std::string> open_watch(1);
  auto waiter = std::async(std::launch::async, [&] {
    return Select<int, int, std::string>(a, nullptr, std::nullopt, &open_watch).ready;
  });
  open_watch.Close();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), Ready::kWatchClosed);
}

}  // namespace
}  // namespace base
