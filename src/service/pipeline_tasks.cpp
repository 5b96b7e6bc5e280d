/*
 * Runs each body on a thread of its own and tracks its end through a flag shared by the thread and
 * its list entry; the same flags tell Reap what to join and Wait when to stop.
 */
#include "service/pipeline_tasks.hpp"

#include <utility>

namespace service {

void PipelineTasks::Start(std::function<void()> body) {
  base::MutexLock lock(mu_);
  Task& task = tasks_.emplace_back();
  task.done = std::make_shared<std::atomic<bool>>(false);
  try {
    task.thread = std::jthread([this, body = std::move(body), done = task.done] {
      body();
      {
        // Set under the lock, or Wait could read the old value and start sleeping just after the
        // notification.
        base::MutexLock lock(mu_);
        done->store(true);
      }
      ended_.NotifyAll();
    });
  } catch (...) {
    tasks_.pop_back();  // no thread to join
    throw;
  }
}

void PipelineTasks::Reap() {
  base::MutexLock lock(mu_);
  tasks_.remove_if([](const Task& t) { return t.done->load(); });
}

void PipelineTasks::Wait(base::Deadline deadline) {
  base::MutexLock lock(mu_);
  (void)ended_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) {
    for (const Task& t : tasks_) {
      if (!t.done->load()) return false;
    }
    return true;
  });
}

void PipelineTasks::JoinAll() {
  std::list<Task> tasks;
  {
    base::MutexLock lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins, without the lock: each task takes it as it ends
}

}  // namespace service
