// The instance lock on Linux: a Unix socket bound to a name in the abstract namespace,
// "belvoran-<user id>-<key of the settings file>". Binding a name is the lock: it needs no file
// (a read-only settings folder, or a lock file left by another user, cannot defeat it), and
// the kernel frees the name when the last descriptor closes, so a crash or SIGKILL never
// blocks the next start. The socket is close-on-exec so no child (a browser started by the
// program) keeps the name alive. The holder answers every connection of the same user with its
// page address (a line; nothing before it has published one): that is how a later start finds
// the running program's page.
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
// address on a thread of its own. Publish may be called from any thread; the destructor stops
// and joins the thread, then frees the name.
class SocketLock final : public InstanceLock {
 public:
  // Takes over `listener` (bound and listening) and the stop pipe; throws when no thread can
  // start (the descriptors are closed then).
  SocketLock(int listener, int stop_read, int stop_write)
      : listener_(listener), stop_read_(stop_read), stop_write_(stop_write) {
    try {
      thread_ = std::thread([this] { Answer(); });
    } catch (...) {
      CloseAll();
      throw;
    }
  }
  ~SocketLock() override {
    (void)!::write(stop_write_, "x", 1);
    thread_.join();
    CloseAll();
  }
  SocketLock(const SocketLock&) = delete;
  SocketLock& operator=(const SocketLock&) = delete;

  base::Status Publish(std::string_view address) override {
    base::MutexLock lock(mu_);
    address_ = std::string(address) + "\n";
    return {};
  }

 private:
  void CloseAll() {
    ::close(listener_);
    ::close(stop_read_);
    ::close(stop_write_);
  }

  void Answer() {
    while (true) {
      pollfd fds[2] = {{stop_read_, POLLIN, 0}, {listener_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents == 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;  // gone before it was taken, or out of descriptors for a moment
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

  const int listener_;
  const int stop_read_;
  const int stop_write_;
  // Taken alone: nothing else is locked while it is held.
  base::Mutex mu_;
  std::string address_ GUARDED_BY(mu_);  // with its line feed; empty until published
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> TryLockInstance(const std::string& settings_path) {
  const SocketName name = NameFor(settings_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(LockError(settings_path, "pipe", code));
  }
  try {
    return std::make_unique<SocketLock>(fd, stop[0], stop[1]);
  } catch (const std::exception& e) {
    return base::Fail("instance lock for " + settings_path + ": " + e.what());
  }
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
