#include "app/stop_signal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace app {
namespace {

// Written by the handler; set once by Install before the handlers exist.
int g_write_fd = -1;

void OnStopSignal(int /*signo*/) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already says "stop"; a failed write changes nothing.
  (void)!write(g_write_fd, &byte, 1);
  errno = saved;
}

}  // namespace

base::Result<StopSignal> StopSignal::Install() {
  int fds[2];
  if (pipe(fds) != 0) return base::Fail(std::strerror(errno));
  for (int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The handler must never block, whatever the number of signals.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_write_fd = fds[1];

  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM}) {
    if (sigaction(signo, &action, nullptr) != 0) return base::Fail(std::strerror(errno));
  }
  return StopSignal(fds[0]);
}

void StopSignal::Wait() const {
  // Only looks: the byte stays, so every waiter and the window's watch see the same stop.
  pollfd p{read_fd_, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace app
