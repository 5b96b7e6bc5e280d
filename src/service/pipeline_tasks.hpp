// PipelineTasks: the tasks that run the monitoring pipeline of each connection. Each task
// runs its body and then notes that it has finished; finished tasks are joined by Reap (their
// body has returned, so the join is immediate) and every task by JoinAll or the destructor.
//
// Thread-safe. Its lock is held while a task is started and while one notes its end; it is
// taken alone or after the service lock (SettingsInForce), never together with another.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "base/clock.hpp"
#include "base/mutex.hpp"

namespace service {

class PipelineTasks {
 public:
  PipelineTasks() = default;
  ~PipelineTasks() { JoinAll(); }
  PipelineTasks(const PipelineTasks&) = delete;
  PipelineTasks& operator=(const PipelineTasks&) = delete;

  // Starts a task that runs `body`. Throws (and keeps nothing) when the thread cannot start.
  void Start(std::function<void()> body) EXCLUDES(mu_);
  // Joins and forgets the tasks that have finished.
  void Reap() EXCLUDES(mu_);
  // Waits until every task has finished, or the deadline.
  void Wait(base::Deadline deadline) EXCLUDES(mu_);
  // Joins every task; each must be able to end (its connection closed).
  void JoinAll() EXCLUDES(mu_);

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set under mu_ as the body has returned
  };

  base::Mutex mu_;
  base::CondVar ended_;  // a task has finished
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace service
