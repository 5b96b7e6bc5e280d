// SettingsInForce: the settings the service uses, as immutable snapshots numbered by generation;
// saving them to the settings file when they change; and releasing the callers who installed
// settings once an attempt has tried them.
//
// A snapshot never changes: an attempt takes one when it begins and dials, logs in and follows
// calls with it while new settings are installed beside it. Loaded settings whose file could not
// be read are in force until others are installed, but nothing may rely on them (Unread); that
// file is kept aside (settings::KeepAside) before the first save replaces it, and a save whose
// copy fails is refused rather than lose the file. Installed settings get the next
// generation; an attempt tells which generation it tried when it ends, and a caller waiting for
// its own generation is released by the first attempt that tried it or a later one.
//
// Thread-safe. Its lock is held only to read or replace a snapshot and to count, never while
// saving, waiting on the network or calling out; it is taken alone, never with another lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "settings/config.hpp"

namespace service {

class SettingsInForce {
 public:
  // One set of settings and its generation (0: the loaded ones).
  struct Snapshot {
    std::shared_ptr<const settings::Config> config;
    std::uint64_t generation = 0;
  };
  // Told the result of each save (none: saved), in the order the saves ran.
  using SaveReport = std::function<void(const base::MaybeError&)>;
  // Told where the unreadable settings file was kept, once it is.
  using KeptReport = std::function<void(const std::string& copy)>;

  // `loaded` is what was read of `config_file`, saved back to it whenever it changes; failed
  // saves are printed on `console` (which must outlive this) and reported to `on_saved`. When
  // the file could not be read (`loaded.unreadable`), it is kept aside before the first save,
  // said on `console` ("Settings file kept as <copy>") and reported to `on_kept`.
  SettingsInForce(std::string config_file, settings::LoadedConfig loaded, base::Console& console,
                  SaveReport on_saved, KeptReport on_kept = {});
  SettingsInForce(const SettingsInForce&) = delete;
  SettingsInForce& operator=(const SettingsInForce&) = delete;

  // The settings in force now.
  std::shared_ptr<const settings::Config> Current() const EXCLUDES(mu_);
  // Why the settings file could not be read at start; none when it was read or was missing.
  const base::MaybeError& Unreadable() const { return unreadable_; }
  // Whether `snapshot` holds the settings loaded from a file that could not be read: nothing
  // may be dialled or written with them.
  bool Unread(const Snapshot& snapshot) const { return unreadable_ && snapshot.generation == 0; }
  // The settings in force now, with their generation.
  Snapshot Now() const EXCLUDES(mu_);

  // Puts `settings` in force and saves them; returns their generation. The settings are in
  // force even when the save fails (the page shows them, and the status says they are not
  // saved). Saves never overlap: while one runs, a caller installing newer settings leaves
  // their save to it, which saves again until the newest settings are in the file.
  std::uint64_t Install(const settings::Config& settings) EXCLUDES(mu_);

  // An attempt begins with the settings in force now.
  Snapshot BeginAttempt() EXCLUDES(mu_);
  // The attempt that began with `generation` has ended: callers waiting for it or an older one
  // are released.
  void EndAttempt(std::uint64_t generation) EXCLUDES(mu_);
  // Waits until the attempt in progress, if any, has ended, or Release has run. No lock is held
  // meanwhile: only the caller waits.
  void WaitAttemptInProgress() EXCLUDES(mu_);
  // Waits until `count` attempts have begun, or Release has run.
  void WaitBegun(std::uint64_t count) EXCLUDES(mu_);
  // Waits until an attempt with `generation` or a newer one has ended, or Release has run.
  void WaitTried(std::uint64_t generation) EXCLUDES(mu_);
  // Releases every waiter, now and later (the service is being destroyed).
  void Release() EXCLUDES(mu_);

 private:
  // Keeps the unreadable file aside, once, before the first save: the copy's failure when it
  // could not (the save must not go ahead then). Run only by the saving caller.
  base::MaybeError KeepUnreadFile();

  const std::string config_file_;
  base::Console& console_;
  const SaveReport on_saved_;
  const KeptReport on_kept_;
  const base::MaybeError unreadable_;
  // The unreadable file still has to be kept aside. Touched only by the caller that saves
  // (saving_ hands that role on under mu_).
  bool keep_file_;

  mutable base::Mutex mu_;
  base::CondVar changed_;  // an attempt began or ended, or released
  std::shared_ptr<const settings::Config> config_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool saving_ GUARDED_BY(mu_) = false;  // a caller of Install is saving
  std::uint64_t begun_ GUARDED_BY(mu_) = 0;
  std::uint64_t ended_ GUARDED_BY(mu_) = 0;
  // The newest generation an ended attempt tried (installed ones count from 1).
  std::uint64_t tried_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
};

}  // namespace service
