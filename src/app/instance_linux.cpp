// The instance lock on Linux: a Unix socket bound to a name in the abstract namespace,
// "belvoran-<user id>-<key of the settings file>". Binding a name is the lock: it needs no file
// (a read-only settings folder, or a lock file left by another user, cannot defeat it), and
// the kernel frees the name when the last descriptor closes, so a crash or SIGKILL never
// blocks the next start. The socket is close-on-exec so no child (a browser started by the
// program) keeps the name alive. The holder answers every connection of the same user with its
// page address (a line; nothing before it has published one): that is how a later start finds
// the running program's page. The holder has no thread for it: the program's page loop watches
// the socket and answers.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/instance.hpp"
#include "base/mutex.hpp"

namespace app {
namespace {

// How long a later start waits for the holder's answer on one look.
constexpr int kAnswerWaitMs = 1000;

std::string Reason(int code) { return std::generic_category().message(code); }

base::Error LockError(const std::string& settings_path, std::string_view op, int code) {
  return base::Error("instance lock for " + settings_path + ": " + std::string(op) + ": " +
                     Reason(code));
}

// The settings file as one text whatever the spelling of its path: the folder's real path
// (links, "..", doubled slashes resolved) and the name; the path made lexically normal when the
// folder cannot be resolved.
std::string CanonicalSettingsPath(const std::string& settings_path) {
  const std::size_t slash = settings_path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : settings_path.substr(0, slash + 1);
  const std::string name =
      slash == std::string::npos ? settings_path : settings_path.substr(slash + 1);
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    std::string path = real;
    std::free(real);
    if (path != "/") path += '/';
    return path + name;
  }
  return settings_path;
}

struct SocketName {
  sockaddr_un address{};
  socklen_t length = 0;
};

// "\0belvoran-<uid>-<key>": the leading NUL puts it in the abstract namespace.
SocketName NameFor(const std::string& settings_path) {
  const std::string name = "belvoran-" + std::to_string(::getuid()) + "-" +
                           PathKey(CanonicalSettingsPath(settings_path), false);
  SocketName out;
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return cred.uid;
}

// A connection to the holder of `name`, or -1 (errno set) when nobody holds it.
int ConnectTo(const SocketName& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&name.address), name.length) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

// Holds the name for the life of the object, and answers connections with the published
// address when Answer is called (the program's page loop calls it when AnswerFd is readable).
// Publish and Answer may be called from any thread.
class SocketLock final : public InstanceLock {
 public:
  // Takes over `listener` (bound, listening and non-blocking).
  explicit SocketLock(int listener) : listener_(listener) {}
  ~SocketLock() override { ::close(listener_); }
  SocketLock(const SocketLock&) = delete;
  SocketLock& operator=(const SocketLock&) = delete;

  base::Status Publish(std::string_view address) override {
    base::MutexLock lock(mu_);
    address_ = std::string(address) + "\n";
    return {};
  }

  int AnswerFd() const override { return listener_; }

  void Answer() override {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // none waiting (EAGAIN), or out of descriptors for a moment
      }
      // Only this user's own programs learn the address; a short line always fits the
      // socket's buffer, so the send never waits.
      if (PeerUid(fd) == ::getuid()) {
        std::string answer;
        {
          base::MutexLock lock(mu_);
          answer = address_;
        }
        if (!answer.empty()) (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

 private:
  const int listener_;
  // Taken alone: nothing else is locked while it is held.
  base::Mutex mu_;
  std::string address_ GUARDED_BY(mu_);  // with its line feed; empty until published
};

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> TryLockInstance(const std::string& settings_path) {
  const SocketName name = NameFor(settings_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(LockError(settings_path, "socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&name.address), name.length) != 0) {
    const int code = errno;
    ::close(fd);
    if (code != EADDRINUSE) return std::unexpected(LockError(settings_path, "bind", code));
    // Held. A name in the abstract namespace can be bound by anyone: one held by another
    // user's process says nothing about this user's program, and no lock can be had.
    const int peer = ConnectTo(name);
    if (peer < 0) return nullptr;  // its holder just ended: the next look may take it
    const std::optional<uid_t> uid = PeerUid(peer);
    ::close(peer);
    if (uid && *uid != ::getuid()) {
      return base::Fail("instance lock for " + settings_path + ": held by user id " +
                        std::to_string(*uid));
    }
    return nullptr;
  }
  if (::listen(fd, 16) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(LockError(settings_path, "listen", code));
  }
  return std::make_unique<SocketLock>(fd);
}

std::optional<std::string> AskRunningAddress(const std::string& settings_path) {
  const int fd = ConnectTo(NameFor(settings_path));
  if (fd < 0) return std::nullopt;
  std::string text;
  if (PeerUid(fd) == ::getuid()) {
    const auto deadline = base::DeadlineAfter(std::chrono::milliseconds(kAnswerWaitMs));
    char buf[256];
    while (text.size() < 1024 && text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - base::SteadyClock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      text.append(buf, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  const std::size_t end = text.find('\n');
  if (end == std::string::npos || end == 0) return std::nullopt;
  return text.substr(0, end);
}

}  // namespace app
