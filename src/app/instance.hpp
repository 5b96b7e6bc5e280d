// One running program per settings file.
//
// The program that starts first with a settings file holds a lock named after that file for
// the rest of its life, and the system drops the lock when the process ends, however it ends.
// Neither lock needs a file, so no file system fault can defeat it: on Linux a Unix socket
// bound to "belvoran-<user id>-<hash of the path>" in the abstract namespace, on Windows a
// named mutex ("Local\belvoran-<hash of the path>"). Once its page listens, the holder
// publishes the page's address: on Linux its socket answers it to this user's later starts;
// on Windows it is written into "<settings file>.page", beside the settings file, whole or not
// at all. A later start with the same settings file finds the lock held and asks for that
// address instead of starting a second service (which would log in to the exchange twice and
// write every call twice). When no lock can be had at all, the claim says so, and the program
// must not log in: whether another one runs cannot be known.
//
// ClaimInstance runs on the entry's thread before the service exists; an InstanceLock belongs
// to that thread. The platform part is TryLockInstance; the rest is the same everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace app {

// This process's hold on its settings file. Destroying it releases the lock (tests do; the
// program keeps it until the process ends).
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // Makes `address` ("127.0.0.1:PORT") the page address that later starts find.
  virtual base::Status Publish(std::string_view address) = 0;
  // A lock that answers later starts itself gives the descriptor that becomes readable when
  // one waits (for a loop of the program's to watch: the lock holds no thread), and Answer
  // answers every one waiting without blocking. -1: nothing to watch.
  virtual int AnswerFd() const { return -1; }
  virtual void Answer() {}
};

// A system lock held on a settings file that publishes into that file's page file (Windows).
class SettingsFileLock : public InstanceLock {
 public:
  explicit SettingsFileLock(std::string settings_path) : settings_path_(std::move(settings_path)) {}
  base::Status Publish(std::string_view address) override;

 private:
  std::string settings_path_;
};

// What a start found: it holds the lock now (lock set), or another process runs with the same
// settings file (lock null; running_address is that program's page address, or empty when it
// published none before the wait ended), or no lock could be had at all (lock null, no_lock
// says why).
struct InstanceClaim {
  std::unique_ptr<InstanceLock> lock;
  std::string running_address;
  base::MaybeError no_lock;
};

// How long a start waits for a running program to publish its address (it does so as soon as
// its listener is open, well within this).
inline constexpr base::Nanos kPublishWait = std::chrono::seconds(5);

// The system lock for `settings_path`: the lock when this process got it, null when another
// process holds it, an error when the lock cannot be made at all (on Linux also when the name
// is held by another user's process).
base::Result<std::unique_ptr<InstanceLock>> TryLockInstance(const std::string& settings_path);

// The page address the holder of `settings_path`'s lock has published, when there is a whole
// one: asked of the holder through its socket on Linux (only this user's holder is believed),
// read from the page file on Windows.
std::optional<std::string> AskRunningAddress(const std::string& settings_path);

// The steps of a claim, apart so that the waiting is tested without a second process.
struct ClaimSteps {
  std::function<base::Result<std::unique_ptr<InstanceLock>>()> try_lock;
  // The published address, when there is a whole one.
  std::function<std::optional<std::string>()> read_address;
  // Waits a little before the next look (a poll: the other process signals nothing).
  std::function<void()> pause;
};

// Takes the lock, or else waits until `deadline` for the holder's published address, trying
// the lock again on every look (a holder that ends meanwhile leaves the lock free). A lock that
// cannot be made at all ends the claim with its error in no_lock.
InstanceClaim Claim(const ClaimSteps& steps, base::Deadline deadline);

// Claim with the real lock and published address of `settings_path`.
InstanceClaim ClaimInstance(const std::string& settings_path);

// The page file beside the settings file (Windows publishes there).
std::string PageFilePath(const std::string& settings_path);

// Reads a published address: the first line of the page file, if the file holds a whole line.
std::optional<std::string> ReadPublishedAddress(const std::string& settings_path);

// Writes `address` and a line feed as the page file's whole content, all or nothing.
base::Status PublishAddress(const std::string& settings_path, std::string_view address);

// 64-bit FNV-1a of `path`, letter case folded (ASCII) when `fold_case` (Windows paths), as 16
// lower-case hex digits: names the Windows mutex after the settings file.
std::string PathKey(std::string_view path, bool fold_case);

}  // namespace app
