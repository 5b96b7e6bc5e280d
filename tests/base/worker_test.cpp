// The worker on real threads: tasks start in order on threads that start on demand, at most as
// many as it may run, linger for the next task, and end; the stop runs what is queued.
#include "base/worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;
using support::Eventually;

// What the tasks did: the order they started in, on which threads, how many ran at once; and a
// gate that holds the tasks that wait at it until it opens.
class Tasks {
 public:
  // A task that notes its start, waits at the gate when `gated`, and notes its end.
  std::function<void()> Make(int id, bool gated) {
    return [this, id, gated] {
      std::unique_lock lock(mu_);
      started_.push_back(id);
      threads_.insert(std::this_thread::get_id());
      most_at_once_ = std::max(most_at_once_, ++running_);
      changed_.notify_all();
      if (gated) changed_.wait(lock, [&] { return open_; });
      --running_;
      ++ended_;
      changed_.notify_all();
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `n` tasks have started (true), for at most the usual bound.
  bool WaitStarted(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, support::kEventuallyWait, [&] { return started_.size() >= n; });
  }
  bool WaitEnded(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, support::kEventuallyWait, [&] { return ended_ >= n; });
  }
  std::vector<int> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }
  int MostAtOnce() {
    std::lock_guard lock(mu_);
    return most_at_once_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> started_;
  std::set<std::thread::id> threads_;
  int running_ = 0;
  int most_at_once_ = 0;
  int ended_ = 0;
  bool open_ = false;
};

std::vector<int> Upto(int n) {
  std::vector<int> ids(n);
  for (int i = 0; i < n; ++i) ids[i] = i;
  return ids;
}

TEST(WorkerTest, ThreadsStartOnDemandUpToTheBoundAndTasksStartInOrder) {
  struct Case {
    std::size_t threads;
    int tasks;
  };
  for (const Case c : {Case{1, 5}, Case{3, 10}}) {
    SCOPED_TRACE(c.threads);
    Worker worker({.name = "test", .threads = c.threads});
    Tasks tasks;
    EXPECT_EQ(worker.Threads(), 0u);  // none before the first task
    for (int i = 0; i < c.tasks; ++i) ASSERT_TRUE(worker.Post(tasks.Make(i, /*gated=*/true)));
    // As many run as may; the rest wait in the queue, and no thread starts for them.
    ASSERT_TRUE(tasks.WaitStarted(c.threads));
    EXPECT_EQ(worker.Threads(), c.threads);
    tasks.Open();
    ASSERT_TRUE(tasks.WaitEnded(c.tasks));
    // Taken in the order posted (threads that take several at once note them in any order):
    // the queued ones did not pass those held, and none was dropped.
    std::vector<int> started = tasks.Started();
    if (c.threads == 1) {
      EXPECT_EQ(started, Upto(c.tasks));
    }
    const auto held = static_cast<std::ptrdiff_t>(c.threads);
    std::sort(started.begin(), started.begin() + held);
    EXPECT_EQ(std::vector<int>(started.begin(), started.begin() + held),
              Upto(static_cast<int>(c.threads)));
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, Upto(c.tasks));
    EXPECT_EQ(tasks.MostAtOnce(), static_cast<int>(c.threads));
    EXPECT_EQ(tasks.Threads(), c.threads);  // the queued ones waited for a thread to be free
    // Without a linger, an idle worker holds no thread.
    EXPECT_TRUE(Eventually([&] { return worker.Threads() == 0; }));
  }
}

TEST(WorkerTest, ALingeringThreadTakesTheNextTaskAndEndsOnceIdle) {
  {
    Worker worker({.name = "test", .linger = 1h});
    Tasks tasks;
    ASSERT_TRUE(worker.Post(tasks.Make(0, false)));
    ASSERT_TRUE(tasks.WaitEnded(1));
    ASSERT_TRUE(worker.Post(tasks.Make(1, false)));
    ASSERT_TRUE(tasks.WaitEnded(2));
    EXPECT_EQ(tasks.Threads(), 1u);  // the thread that waited took it
    EXPECT_EQ(worker.Threads(), 1u);
    worker.Stop();  // the linger does not hold the stop up
    EXPECT_EQ(worker.Threads(), 0u);
  }
  Worker worker({.name = "test", .linger = 1ms});
  Tasks tasks;
  ASSERT_TRUE(worker.Post(tasks.Make(0, false)));
  ASSERT_TRUE(tasks.WaitEnded(1));
  EXPECT_TRUE(Eventually([&] { return worker.Threads() == 0; }));
  // The next task starts a thread again.
  ASSERT_TRUE(worker.Post(tasks.Make(1, false)));
  ASSERT_TRUE(tasks.WaitEnded(2));
}

TEST(WorkerTest, TheStopRunsWhatIsQueuedJoinsAndRefusesMore) {
  Worker worker({.name = "test", .linger = 1h});
  Tasks tasks;
  ASSERT_TRUE(worker.Post(tasks.Make(0, /*gated=*/true)));
  ASSERT_TRUE(tasks.WaitStarted(1));
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(worker.Post(tasks.Make(i, false)));
  auto stop = std::async(std::launch::async, [&] { worker.Stop(); });
  // The stop waits for the task in hand and those queued behind it.
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);
  tasks.Open();
  ASSERT_EQ(stop.wait_for(support::kEventuallyWait), std::future_status::ready);
  EXPECT_EQ(tasks.Started(), Upto(4));
  EXPECT_EQ(worker.Threads(), 0u);

  bool ran = false;
  EXPECT_FALSE(worker.Post([&] { ran = true; }));
  worker.Stop();  // again: nothing left to do
  EXPECT_FALSE(ran);
}

TEST(WorkerTest, ATaskThatThrowsEndsAloneAndTheOwnTaskMayPostAgain) {
  Worker worker({.name = "test"});
  Tasks tasks;
  ASSERT_TRUE(worker.Post([] { throw std::runtime_error("out of memory"); }));
  ASSERT_TRUE(worker.Post([&] { (void)worker.Post(tasks.Make(1, false)); }));
  ASSERT_TRUE(tasks.WaitEnded(1));
  EXPECT_EQ(tasks.Started(), std::vector<int>{1});
}

}  // namespace
}  // namespace base
