// StopSignal: turns SIGINT and SIGTERM into a readable pipe (POSIX only), so the program ends
// through its exit action instead of being killed by the signal's default action.
//
// Install once, early in main, before any thread starts. Thread-safe afterwards: the handler
// only writes one byte to the pipe (async-signal-safe), and any number of tasks may wait on
// or watch the read end. A signal that arrives before anyone waits stays in the pipe.
#pragma once

#include "base/error.hpp"

namespace app {

class StopSignal {
 public:
  // Installs the handlers for SIGINT and SIGTERM. The process keeps them for its life.
  static base::Result<StopSignal> Install();

  // The read end; readable once a stop signal has arrived.
  int Fd() const { return read_fd_; }

  // Blocks until a stop signal has arrived (at once if one already has).
  void Wait() const;

 private:
  explicit StopSignal(int read_fd) : read_fd_(read_fd) {}
  int read_fd_;
};

}  // namespace app
