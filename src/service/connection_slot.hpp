// ConnectionSlot: the current manager-interface connection, and whether Exit has run.
//
// The rule it keeps: an attempt and Exit never race. An attempt installs its new connection
// only if Exit has not run (Install), and Exit marks the service exited and reads the current
// connection in one step (Exit), so either Exit sees the new connection and closes it, or the
// attempt sees that Exit ran and closes it itself. After Exit nothing is installed again.
//
// Thread-safe. Its lock is held only for these few steps, never while waiting, so Exit never
// waits for an attempt. It is taken after the service lock (SettingsInForce), never before,
// and never together with any other.
#pragma once

#include <memory>

#include "ami/conn.hpp"
#include "base/mutex.hpp"

namespace service {

class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The current connection, or null.
  std::shared_ptr<ami::Conn> Current() const EXCLUDES(mu_);
  // Takes the current connection out (a replacing attempt); null when there is none.
  std::shared_ptr<ami::Conn> Take() EXCLUDES(mu_);
  // Makes `conn` the current one, unless Exit has run: false then, and `conn` is not kept.
  bool Install(std::shared_ptr<ami::Conn> conn) EXCLUDES(mu_);
  // True when `conn` is the current connection and Exit has not run: a pipeline whose
  // connection ended while still current lost it by itself.
  bool IsCurrent(const ami::Conn* conn) const EXCLUDES(mu_);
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
};

}  // namespace service
