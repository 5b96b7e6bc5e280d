// ConnectionSlot: the current manager-interface connection, whether Exit has run, and the
// connections in a row that ended by themselves right after their login.
//
// The rule it keeps: an attempt and Exit never race. An attempt installs its new connection
// only if Exit has not run (Install), and Exit marks the service exited and reads the current
// connection in one step (Exit), so either Exit sees the new connection and closes it, or the
// attempt sees that Exit ran and closes it itself. After Exit nothing is installed again.
//
// Thread-safe. Its lock is held only for these few steps, never while waiting, so Exit never
// waits for an attempt; it is taken alone, never with another lock.
#pragma once

#include <memory>
#include <optional>

#include "ami/conn.hpp"
#include "base/clock.hpp"
#include "base/mutex.hpp"
#include "service/retry_request.hpp"

namespace service {

class ConnectionSlot {
 public:
  explicit ConnectionSlot(ShortLifeBackoff short_lives) : short_lives_(short_lives) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The current connection, or null.
  std::shared_ptr<ami::Conn> Current() const EXCLUDES(mu_);
  // Takes the current connection out (a replacing attempt); null when there is none.
  std::shared_ptr<ami::Conn> Take() EXCLUDES(mu_);
  // Makes `conn` the current one, unless Exit has run: false then, and `conn` is not kept.
  bool Install(std::shared_ptr<ami::Conn> conn) EXCLUDES(mu_);
  // What a connection that ended by itself asks for.
  struct Loss {
    RetryRequest request;
    int short_lives_in_a_row = 0;  // the loss included
  };
  // `conn` ended `lived` after its login. When it was still current (and Exit has not run), it
  // ended by itself: the attempt to ask for, which waits after short lives in a row. Otherwise
  // (replaced, or closed by Exit) none.
  std::optional<Loss> Ended(const ami::Conn* conn, base::Nanos lived) EXCLUDES(mu_);
  bool Exited() const EXCLUDES(mu_);
  // Marks the service exited and returns the current connection, which stays current.
  std::shared_ptr<ami::Conn> Exit() EXCLUDES(mu_);
  // Marks the service exited and takes the current connection out (the destructor).
  std::shared_ptr<ami::Conn> ExitAndTake() EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<ami::Conn> conn_ GUARDED_BY(mu_);
  // After Exit no attempt connects and none is asked for.
  bool exited_ GUARDED_BY(mu_) = false;
  ShortLifeBackoff short_lives_ GUARDED_BY(mu_);
};

}  // namespace service
