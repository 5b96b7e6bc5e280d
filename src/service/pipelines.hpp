// Pipelines: the connections whose calls are being followed, each on its own loop, kept until
// their pipeline has ended.
//
// A followed connection's loop calls into the service when it ends (the record writer, the
// scheduler, the status), so it must not be destroyed, which joins its loop, before that
// call has returned: a connection stays here until then, and only Reap, Wait and JoinAll, on
// tasks other than the loops, let go of it.
//
// Thread-safe. Its lock is held only to add, mark and take out entries, never while a
// connection is closed or destroyed; it is taken alone.
#pragma once

#include <functional>
#include <list>
#include <memory>

#include "ami/conn.hpp"
#include "base/clock.hpp"
#include "base/mutex.hpp"

namespace service {

class Pipelines {
 public:
  Pipelines() = default;
  ~Pipelines() { JoinAll(); }
  Pipelines(const Pipelines&) = delete;
  Pipelines& operator=(const Pipelines&) = delete;

  // Keeps `conn` until its pipeline ends; the returned function marks that end and must be the
  // last thing the pipeline does (on the connection's loop).
  std::function<void()> Add(std::shared_ptr<ami::Conn> conn) EXCLUDES(mu_);
  // Lets go of the connections whose pipeline has ended.
  void Reap() EXCLUDES(mu_);
  // Waits until every pipeline has ended, or the deadline.
  void Wait(base::Deadline deadline) EXCLUDES(mu_);
  // Closes every connection, waits for each pipeline's end and lets go of them all.
  void JoinAll() EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<ami::Conn> conn;
    bool ended = false;
  };

  base::Mutex mu_;
  base::CondVar ended_;  // a pipeline has ended
  std::list<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace service
