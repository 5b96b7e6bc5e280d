// Worker: the program's one way to run background work. It runs posted tasks, in the order
// they were posted, on threads of its own that start on demand and end once idle, so an idle
// worker holds no thread.
//
// - Post queues a task and returns at once. When no thread is free to take it and fewer than
//   `threads` run, a thread starts for it; otherwise it waits in the queue for the next free
//   thread. So at most `threads` tasks run at once, tasks start in the order posted, and none
//   is dropped while the worker runs.
// - A thread that finds the queue empty waits up to `linger` for the next task (a worker used
//   many times a second keeps its thread instead of starting one each time), then ends.
// - Stop refuses further tasks, lets the threads run every task already queued, and joins
//   them. The owner stops the worker (the destructor does it too) before anything its tasks use
//   goes away.
//
// A task must not throw; one that does ends alone (what it threw is dropped), not the process.
// A task may post to its own worker, but must not stop it.
//
// Thread-safe: Post and Stop may be called from any task but the worker's own (Stop). Not
// copyable.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/mutex.hpp"

namespace base {

struct WorkerOptions {
  // The threads' name, as system tools show it (cut to 15 bytes): the owner, in short.
  std::string name;
  // Tasks run at once, at most; 1 runs them one after the other.
  std::size_t threads = 1;
  // How long an idle thread waits for the next task before it ends.
  Nanos linger{0};
};

class Worker {
 public:
  explicit Worker(WorkerOptions options);
  ~Worker();  // Stop
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `task`. False once stopped (the task is dropped). Throws std::system_error when no
  // thread runs and none can start: the task is then not queued, and the caller may post again
  // later.
  bool Post(std::function<void()> task) EXCLUDES(mu_);
  // Refuses further tasks, waits until the threads have run every task queued and ended, and
  // joins them. When no thread can start for tasks left queued, they run on the caller.
  // Idempotent; a second caller returns once the first has joined every thread.
  void Stop() EXCLUDES(mu_);

  // Threads started and not yet ended; for tests and the status of a running program.
  std::size_t Threads() const EXCLUDES(mu_);

 private:
  using ThreadList = std::list<std::thread>;

  // Starts one more thread, which takes tasks from the queue.
  void StartThread() REQUIRES(mu_);
  void Run(ThreadList::iterator self) EXCLUDES(mu_);
  // Takes the threads that have ended, to be joined with no lock held.
  ThreadList TakeEnded() REQUIRES(mu_);

  const WorkerOptions options_;

  mutable Mutex mu_;
  CondVar wake_;     // a task queued, or stopping asked: for idle threads
  CondVar changed_;  // a thread ended, or the stop joined them all
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::size_t running_ GUARDED_BY(mu_) = 0;  // threads started and not yet ended
  std::size_t idle_ GUARDED_BY(mu_) = 0;     // of those, waiting for a task
  bool stopping_ GUARDED_BY(mu_) = false;
  bool joined_ GUARDED_BY(mu_) = false;  // the stop has joined every thread
  ThreadList live_ GUARDED_BY(mu_);      // threads that run, or are about to
  // Threads that have ended (or are returning); joined by the next Post or by Stop.
  ThreadList ended_ GUARDED_BY(mu_);
};

}  // namespace base
