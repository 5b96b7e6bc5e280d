// SettingsInForce: the settings the service uses, the error it last recorded, and the calls
// folder the call writer reads; saving the settings file when they change.
//
// Its lock is the service lock. A connection attempt holds it from start to end (through
// ServiceLock), so new settings wait for the attempt in progress, and an attempt uses one
// consistent set of settings; the settings page reads them under it as well. Never held while
// waiting on a queue.
//
// Lock order: the service lock is taken first, before any other lock of the service (the
// attempt counter, the connection slot, the pipeline tasks, the calls folder, the status and
// the console); none of those is ever held while taking it.
//
// The calls folder has a small lock of its own (CallsFolder): the call writer reads it before
// each file and must not wait seconds for an attempt.
//
// Thread-safe.
#pragma once

#include <string>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "store/config.hpp"

namespace service {

// The calls folder in force. Thread-safe; its lock is taken alone or after the service lock.
class CallsFolder {
 public:
  explicit CallsFolder(std::string folder) : folder_(std::move(folder)) {}
  std::string Get() const EXCLUDES(mu_);
  void Set(std::string folder) EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::string folder_ GUARDED_BY(mu_);
};

class SettingsInForce {
 public:
  // `loaded` is the content of `config_file`, saved back to it whenever it changes.
  SettingsInForce(std::string config_file, store::Config loaded);
  SettingsInForce(const SettingsInForce&) = delete;
  SettingsInForce& operator=(const SettingsInForce&) = delete;

  // The service lock, for a caller that does several steps under it (an attempt).
  base::Mutex& ServiceLock() RETURN_CAPABILITY(mu_) { return mu_; }

  // Copies, each under the service lock.
  store::Config Config() const EXCLUDES(mu_);
  base::MaybeError Error() const EXCLUDES(mu_);

  const store::Config& ConfigLocked() const REQUIRES(mu_) { return config_; }
  const base::MaybeError& ErrorLocked() const REQUIRES(mu_) { return error_; }
  // Records `error`; none clears it.
  void SetErrorLocked(base::MaybeError error) REQUIRES(mu_) { error_ = std::move(error); }
  // Puts `settings` in force (the calls folder too) and saves them. A failed save is printed
  // on `console` and returned; the settings stay in force all the same (the page shows them,
  // and says they are not saved).
  base::Status InstallLocked(const store::Config& settings, base::Console& console) REQUIRES(mu_);

  // The calls folder in force; never waits for the service lock.
  std::string CallsFolderNow() const { return calls_folder_.Get(); }

 private:
  const std::string config_file_;
  mutable base::Mutex mu_;
  store::Config config_ GUARDED_BY(mu_);
  base::MaybeError error_ GUARDED_BY(mu_);
  // Written with the service lock held as well; read without it.
  CallsFolder calls_folder_;
};

}  // namespace service
