// The instance lock on POSIX: flock of "<settings file>.lock". The lock belongs to the open
// file description, so the system drops it when the process ends; the descriptor is opened
// close-on-exec so that no child (a browser started by the program) can keep it alive.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/instance.hpp"
#include "store/file_io.hpp"

namespace app {
namespace {

class FileLock final : public SettingsFileLock {
 public:
  FileLock(int fd, std::string settings_path)
      : SettingsFileLock(std::move(settings_path)), fd_(fd) {}
  ~FileLock() override { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

base::Error SystemError(std::string_view op, const std::string& path, int code) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(code));
}

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> TryLockInstance(const std::string& settings_path) {
  const std::string path = settings_path + ".lock";
  if (auto made = store::CreateParentFolders(path); !made) return std::unexpected(made.error());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return nullptr;
    return std::unexpected(SystemError("flock", path, code));
  }
  // A page file left by a program that was killed names a dead page: gone before anyone can
  // take it for this program's.
  ::unlink(PageFilePath(settings_path).c_str());
  return std::make_unique<FileLock>(fd, settings_path);
}

}  // namespace app
