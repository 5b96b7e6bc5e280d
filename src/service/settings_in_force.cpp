/*
 * Holds the settings in force as a shared, unchanging copy with a rising number, and ties that
 * number to the attempts that use it. Install publishes the copy first and saves it outside the
 * lock, so an attempt can begin with settings whose save is still running or was refused.
 * BeginAttempt and EndAttempt are called as a pair and move the counters that the waits test. The
 * waits share one condition variable, so a change wakes them all and each tests its own condition
 * again.
 */
#include "service/settings_in_force.hpp"

#include <algorithm>
#include <utility>

namespace service {

// Members are initialised in declaration order, so unreadable_ must stay declared before
// keep_file_, which reads it.
SettingsInForce::SettingsInForce(std::string config_file, settings::LoadedConfig loaded,
                                 base::Console& console, SaveReport on_saved, KeptReport on_kept)
    : config_file_(std::move(config_file)),
      console_(console),
      on_saved_(std::move(on_saved)),
      on_kept_(std::move(on_kept)),
      unreadable_(std::move(loaded.unreadable)),
      keep_file_(unreadable_.has_value()),
      config_(std::make_shared<const settings::Config>(std::move(loaded.config))) {}

std::shared_ptr<const settings::Config> SettingsInForce::Current() const {
  base::MutexLock lock(mu_);
  return config_;
}

SettingsInForce::Snapshot SettingsInForce::Now() const {
  base::MutexLock lock(mu_);
  return {config_, generation_};
}

base::MaybeError SettingsInForce::KeepUnreadFile() {
  if (!keep_file_) return std::nullopt;
  base::Result<std::string> kept = settings::KeepAside(config_file_);
  if (!kept) {
    const base::Error refused(
        "the settings file that could not be read was not replaced, "
        "since it could not be kept aside first (" +
        kept.error().Text() + ")");
    console_.Line("Error Saving: " + refused.Text());
    return refused;
  }
  // Cleared only once the copy has succeeded: after a refusal the next save tries the copy again.
  keep_file_ = false;
  if (!kept->empty()) {
    console_.Line("Settings file kept as " + *kept);
    if (on_kept_) on_kept_(*kept);
  }
  return std::nullopt;
}

std::uint64_t SettingsInForce::Install(const settings::Config& settings) {
  auto snapshot = std::make_shared<const settings::Config>(settings);
  std::uint64_t installed;
  {
    base::MutexLock lock(mu_);
    config_ = snapshot;
    installed = ++generation_;
    // Example: A installs generation 1 and is saving when B installs 2. B returns 2 here at once;
    // A then finds generation_ 2 against saved 1, saves B's settings too, and still returns 1, its
    // own generation.
    if (saving_) return installed;  // the running save goes on with these
    saving_ = true;
  }
  // Only this task saves until it finds no newer settings; each result is reported before the
  // next save starts, so the last report is the newest save's.
  for (std::uint64_t saved = installed;;) {
    base::MaybeError failed = KeepUnreadFile();
    if (!failed) {
      const base::Status status = snapshot->Save(config_file_, console_);
      if (!status) failed = status.error();
    }
    if (on_saved_) on_saved_(failed);
    base::MutexLock lock(mu_);
    if (generation_ == saved) {
      saving_ = false;
      return installed;
    }
    snapshot = config_;
    saved = generation_;
  }
}

SettingsInForce::Snapshot SettingsInForce::BeginAttempt() {
  Snapshot taken;
  {
    base::MutexLock lock(mu_);
    taken = {config_, generation_};
    ++begun_;
  }
  changed_.NotifyAll();
  return taken;
}

void SettingsInForce::EndAttempt(std::uint64_t generation) {
  {
    base::MutexLock lock(mu_);
    // The maximum keeps tried_ from going back, which WaitTried relies on.
    tried_ = std::max(tried_, generation);
    ++ended_;
  }
  changed_.NotifyAll();
}

void SettingsInForce::WaitAttemptInProgress() {
  base::MutexLock lock(mu_);
  // Read once on entry, so later attempts do not prolong the wait: with begun_ 4 and ended_ 3 it
  // waits for ended_ to reach 4; with both at 4 it returns at once.
  const std::uint64_t in_progress = begun_;
  changed_.Wait(mu_, [&]() REQUIRES(mu_) { return released_ || ended_ >= in_progress; });
}

void SettingsInForce::WaitBegun(std::uint64_t count) {
  base::MutexLock lock(mu_);
  changed_.Wait(mu_, [&]() REQUIRES(mu_) { return released_ || begun_ >= count; });
}

void SettingsInForce::WaitTried(std::uint64_t generation) {
  base::MutexLock lock(mu_);
  changed_.Wait(mu_, [&]() REQUIRES(mu_) { return released_ || tried_ >= generation; });
}

void SettingsInForce::Release() {
  {
    base::MutexLock lock(mu_);
    released_ = true;
  }
  changed_.NotifyAll();
}

}  // namespace service
