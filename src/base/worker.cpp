#include "base/worker.hpp"

#include <system_error>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace base {

namespace {

// Names the calling thread, for debuggers and system tools; best effort.
void NameThisThread(const std::string& name) {
#if defined(__linux__)
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

}  // namespace

Worker::Worker(WorkerOptions options) : options_(std::move(options)) {}

Worker::~Worker() { Stop(); }

bool Worker::Post(std::function<void()> task) {
  ThreadList ended;
  {
    MutexLock lock(mu_);
    if (stopping_) return false;
    ended = TakeEnded();
    queue_.push_back(std::move(task));
    // Idle threads take what they can; one more starts for the rest, up to the bound.
    if (queue_.size() > idle_ && running_ < options_.threads) {
      try {
        StartThread();
      } catch (const std::system_error&) {
        // A running thread takes it in turn; with none, the caller hears of it.
        if (running_ == 0) {
          queue_.pop_back();
          lock.Unlock();
          for (std::thread& t : ended) t.join();
          throw;
        }
      }
    }
    if (idle_ > 0) wake_.NotifyOne();
  }
  for (std::thread& t : ended) t.join();  // they have ended, or are returning
  return true;
}

void Worker::StartThread() {
  live_.emplace_back();
  const ThreadList::iterator self = std::prev(live_.end());
  try {
    // The thread takes the lock before it reads its own entry, which is set by then.
    *self = std::thread([this, self] { Run(self); });
  } catch (...) {
    live_.erase(self);
    throw;
  }
  ++running_;
}

Worker::ThreadList Worker::TakeEnded() {
  ThreadList ended;
  ended.splice(ended.end(), ended_);
  return ended;
}

void Worker::Run(ThreadList::iterator self) {
  NameThisThread(options_.name);
  MutexLock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_ && options_.linger > Nanos::zero()) {
      ++idle_;
      (void)wake_.WaitUntil(mu_, DeadlineAfter(options_.linger),
                            [&]() REQUIRES(mu_) { return !queue_.empty() || stopping_; });
      --idle_;
    }
    if (queue_.empty()) break;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    try {
      task();
    } catch (...) {
      // A task must not throw; one that does must not take the others with it.
    }
    task = nullptr;  // what it holds goes with no lock held
    lock.Lock();
  }
  // The thread ends: whoever joins it next may hold the lock, which is not taken again.
  --running_;
  ended_.splice(ended_.end(), live_, self);
  changed_.NotifyAll();
}

void Worker::Stop() {
  std::deque<std::function<void()>> orphans;
  {
    MutexLock lock(mu_);
    if (stopping_) {
      changed_.Wait(mu_, [&]() REQUIRES(mu_) { return joined_; });
      return;
    }
    stopping_ = true;
    wake_.NotifyAll();  // lingering threads end at once
    if (running_ == 0 && !queue_.empty()) {
      try {
        StartThread();
      } catch (const std::system_error&) {
        orphans = std::exchange(queue_, {});  // no thread: the caller runs them
      }
    }
  }
  for (std::function<void()>& task : orphans) {
    try {
      task();
    } catch (...) {
    }
  }
  ThreadList ended;
  {
    MutexLock lock(mu_);
    changed_.Wait(mu_, [&]() REQUIRES(mu_) { return running_ == 0; });
    ended = TakeEnded();
  }
  for (std::thread& t : ended) t.join();
  {
    MutexLock lock(mu_);
    joined_ = true;
  }
  changed_.NotifyAll();
}

std::size_t Worker::Threads() const {
  MutexLock lock(mu_);
  return running_;
}

}  // namespace base
