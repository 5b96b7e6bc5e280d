#include "service/settings_in_force.hpp"

#include <utility>

namespace service {

std::string CallsFolder::Get() const {
  base::MutexLock lock(mu_);
  return folder_;
}

void CallsFolder::Set(std::string folder) {
  base::MutexLock lock(mu_);
  folder_ = std::move(folder);
}

SettingsInForce::SettingsInForce(std::string config_file, store::Config loaded)
    : config_file_(std::move(config_file)),
      config_(std::move(loaded)),
      calls_folder_(config_.calls_folder) {}

store::Config SettingsInForce::Config() const {
  base::MutexLock lock(mu_);
  return config_;
}

base::MaybeError SettingsInForce::Error() const {
  base::MutexLock lock(mu_);
  return error_;
}

base::Status SettingsInForce::InstallLocked(const store::Config& settings, base::Console& console) {
  config_ = settings;
  calls_folder_.Set(config_.calls_folder);
  return config_.Save(config_file_, console);
}

}  // namespace service
