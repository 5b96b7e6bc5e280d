/*
 * Holds a reference to each followed connection until its end is marked; closing and releasing
 * happen with the lock free, because a loop needs that lock to mark its end.
 */
#include "service/pipelines.hpp"

#include <utility>
#include <vector>

namespace service {

std::function<void()> Pipelines::Add(std::shared_ptr<ami::Conn> conn) {
  base::MutexLock lock(mu_);
  entries_.push_back({std::move(conn), false});
  Entry* entry = &entries_.back();  // list nodes stay put
  return [this, entry] {
    {
      base::MutexLock lock(mu_);
      entry->ended = true;
    }
    // From here Reap may already have erased the entry, so only the condition variable is touched.
    ended_.NotifyAll();
  };
}

void Pipelines::Reap() {
  std::vector<std::shared_ptr<ami::Conn>> gone;  // destroyed outside the lock
  base::MutexLock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->ended) {
      gone.push_back(std::move(it->conn));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  lock.Unlock();
}

void Pipelines::Wait(base::Deadline deadline) {
  base::MutexLock lock(mu_);
  (void)ended_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) {
    for (const Entry& e : entries_) {
      if (!e.ended) return false;
    }
    return true;
  });
}

void Pipelines::JoinAll() {
  std::vector<std::shared_ptr<ami::Conn>> conns;
  {
    base::MutexLock lock(mu_);
    // Copied so that Close runs without the lock; the entries themselves stay listed, for the wait
    // below to test.
    for (const Entry& e : entries_) conns.push_back(e.conn);
  }
  for (const auto& conn : conns) (void)conn->Close();
  {
    base::MutexLock lock(mu_);
    ended_.Wait(mu_, [&]() REQUIRES(mu_) {
      for (const Entry& e : entries_) {
        if (!e.ended) return false;
      }
      return true;
    });
  }
  conns.clear();
  Reap();
}

}  // namespace service
