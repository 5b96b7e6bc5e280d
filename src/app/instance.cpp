/*
 * Claims the one running instance by alternating two looks, at the lock and at the holder's
 * address, until one settles the outcome or time runs out. The looks and the pause come in as
 * callables, so the loop itself touches no system lock. The page-file writer and reader agree on a
 * closing line feed, without which a text counts as unpublished.
 */
#include "app/instance.hpp"

#include <cstdio>
#include <thread>
#include <utility>

#include "base/file_io.hpp"

namespace app {
namespace {

constexpr auto kLookInterval = std::chrono::milliseconds(50);

}  // namespace

base::Status SettingsFileLock::Publish(std::string_view address) {
  return PublishAddress(settings_path_, address);
}

InstanceClaim Claim(const ClaimSteps& steps, base::Deadline deadline) {
  while (true) {
    base::Result<std::unique_ptr<InstanceLock>> lock = steps.try_lock();
    // A failed result means no lock can be had; a null pointer inside a good result only means it
    // is held, so the loop goes on.
    if (!lock) return InstanceClaim{nullptr, {}, std::move(lock.error())};
    if (*lock) return InstanceClaim{std::move(*lock), {}, {}};
    if (std::optional<std::string> address = steps.read_address()) {
      return InstanceClaim{nullptr, std::move(*address), {}};
    }
    // Tested after both looks, so even an expired deadline gets one full round.
    if (base::SteadyClock::now() >= deadline) return InstanceClaim{nullptr, {}, {}};
    steps.pause();
  }
}

InstanceClaim ClaimInstance(const std::string& settings_path) {
  ClaimSteps steps;
  steps.try_lock = [&] { return TryLockInstance(settings_path); };
  steps.read_address = [&] { return AskRunningAddress(settings_path); };
  steps.pause = [] { std::this_thread::sleep_for(kLookInterval); };
  return Claim(steps, base::DeadlineAfter(kPublishWait));
}

std::string PageFilePath(const std::string& settings_path) { return settings_path + ".page"; }

std::optional<std::string> ReadPublishedAddress(const std::string& settings_path) {
  base::Result<std::string> text = base::ReadWholeFile(PageFilePath(settings_path));
  if (!text) return std::nullopt;
  const std::size_t end = text->find('\n');
  // An empty line counts as unpublished, since an empty running_address already means none was
  // found.
  if (end == std::string::npos || end == 0) return std::nullopt;
  return text->substr(0, end);
}

base::Status PublishAddress(const std::string& settings_path, std::string_view address) {
  const std::string path = PageFilePath(settings_path);
  base::Result<base::PendingFile> file =
      base::PendingFile::Create(path, base::FileMode::kOwnerOnly, path);
  if (!file) return std::unexpected(file.error());
  std::string line(address);
  line += '\n';
  if (auto written = file->WriteAndClose(line); !written) return written;
  return file->ReplaceTo(path);
}

std::string PathKey(std::string_view path, bool fold_case) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : path) {
    if (fold_case && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Where char is signed, byte 0xC3 would otherwise sign-extend and flip the upper 56 bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  // 16 digits and the terminating NUL.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace app
