#include "service/settings_in_force.hpp"

#include <algorithm>
#include <utility>

namespace service {

SettingsInForce::SettingsInForce(std::string config_file, store::Config loaded,
                                 base::Console& console, SaveReport on_saved)
    : config_file_(std::move(config_file)),
      console_(console),
      on_saved_(std::move(on_saved)),
      config_(std::make_shared<const store::Config>(std::move(loaded))) {}

std::shared_ptr<const store::Config> SettingsInForce::Current() const {
  base::MutexLock lock(mu_);
  return config_;
}

std::uint64_t SettingsInForce::Install(const store::Config& settings) {
  auto snapshot = std::make_shared<const store::Config>(settings);
  std::uint64_t installed;
  {
    base::MutexLock lock(mu_);
    config_ = snapshot;
    installed = ++generation_;
    if (saving_) return installed;  // the running save goes on with these
    saving_ = true;
  }
  // Only this task saves until it finds no newer settings; each result is reported before the
  // next save starts, so the last report is the newest save's.
  for (std::uint64_t saved = installed;;) {
    const base::Status status = snapshot->Save(config_file_, console_);
    if (on_saved_) on_saved_(status ? base::MaybeError() : base::MaybeError(status.error()));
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
    tried_ = std::max(tried_, generation);
    ++ended_;
  }
  changed_.NotifyAll();
}

void SettingsInForce::WaitAttemptInProgress() {
  base::MutexLock lock(mu_);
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
