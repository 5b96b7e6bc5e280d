// The instance lock on Windows: a mutex named after the settings file in the session's
// namespace, owned by the process that got it. Ownership ends with the process (a mutex whose
// owner died is "abandoned", and the next start takes it over).
#include <windows.h>

#include "app/instance.hpp"
#include "base/utf16.hpp"

namespace app {
namespace {

class MutexLock final : public SettingsFileLock {
 public:
  MutexLock(HANDLE mutex, std::string settings_path)
      : SettingsFileLock(std::move(settings_path)), mutex_(mutex) {}
  ~MutexLock() override {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  HANDLE mutex_;
};

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> TryLockInstance(const std::string& settings_path) {
  const std::wstring name = L"Local\\belvoran-" + base::WidenUtf8(PathKey(settings_path, true));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) {
    return base::Fail("CreateMutex: error " + std::to_string(GetLastError()));
  }
  const DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return nullptr;
  }
  // A page file left by a program that was killed names a dead page.
  DeleteFileW(base::WidenUtf8(PageFilePath(settings_path)).c_str());
  return std::make_unique<MutexLock>(mutex, settings_path);
}

std::optional<std::string> AskRunningAddress(const std::string& settings_path) {
  return ReadPublishedAddress(settings_path);
}

}  // namespace app
