/*
 * Turns the events of attempts, connections, saves and call files into one state with its details,
 * and copies them out as a report. An attempt normally passes through AttemptStarted, then
 * AttemptFailed or Connected, and a connection ends in ConnectionLost; SetState makes each change
 * of state under the lock the caller holds. Connected hands out a block of atomic figures that the
 * connection's loop and Report share, so the counters bypass the lock. The recorded error and the
 * standing write fault are kept apart, since a login clears the first but not the second.
 */
#include "service/status.hpp"

#include <utility>

#include "base/text.hpp"

namespace service {

using settings::Config;

ServiceStatus::ServiceStatus(base::WallClock clock, std::function<std::uint64_t()> calls_waiting)
    : clock_(std::move(clock)), calls_waiting_(std::move(calls_waiting)), since_(clock_()) {}

// A repeated state keeps its start time: if NothingToDial runs at 10:00 and again at 10:05, since_
// stays 10:00.
void ServiceStatus::SetState(ServiceState state) {
  if (state == state_) return;
  state_ = state;
  since_ = clock_();
}

// error_ is left alone, so the previous failure still shows while this attempt runs. configured_
// is remembered because AttemptFailed chooses its state by it.
void ServiceStatus::AttemptStarted(const Config& settings) {
  base::MutexLock lock(mu_);
  address_ = settings.address;
  login_ = settings.login;
  configured_ = !settings.IP().empty() && !settings.Port().empty();
  next_attempt_.reset();
  SetState(configured_ ? ServiceState::kConnecting : ServiceState::kNotConfigured);
}

void ServiceStatus::AttemptFailed(const base::MaybeError& error,
                                  std::optional<base::WallTime> next_attempt) {
  base::MutexLock lock(mu_);
  error_ = error;
  next_attempt_ = next_attempt;
  SetState(configured_ ? ServiceState::kDisconnected : ServiceState::kNotConfigured);
}

std::shared_ptr<StageFigures> ServiceStatus::Connected() {
  auto figures = std::make_shared<StageFigures>();
  figures->clock = clock_;
  // The figures point at this object's own counter, so the total carries on from one connection to
  // the next; this object must therefore outlive the loops that use it.
  figures->calls_lost = &calls_lost_;
  base::MutexLock lock(mu_);
  error_.reset();
  next_attempt_.reset();
  figures_ = figures;
  SetState(ServiceState::kConnected);
  return figures;
}

void ServiceStatus::ConnectionLost(const StageFigures* figures, const base::MaybeError& error,
                                   std::optional<base::WallTime> next_attempt,
                                   const base::MaybeError& cause) {
  base::MutexLock lock(mu_);
  // The address of the figures identifies the connection. An old pipeline that ends after a newer
  // login no longer matches figures_, and must not mark the new connection as lost.
  if (figures != figures_.get() || state_ != ServiceState::kConnected) return;
  // Without a new error the recorded one stays, such as a write failure recorded during the
  // connection.
  if (error) error_ = error;
  if (cause) {
    connection_end_ = StatusReport::ConnectionEnd{cause->Kind(), cause->Text(), clock_()};
  }
  next_attempt_ = next_attempt;
  SetState(ServiceState::kDisconnected);
}

void ServiceStatus::SettingsSaved(const base::MaybeError& error) {
  base::MutexLock lock(mu_);
  settings_error_ = error ? std::optional(error->Text()) : std::nullopt;
}

void ServiceStatus::NothingToDial(const Config& settings) {
  base::MutexLock lock(mu_);
  address_ = settings.address;
  login_ = settings.login;
  configured_ = false;
  error_.reset();
  next_attempt_.reset();
  SetState(ServiceState::kNotConfigured);
}

void ServiceStatus::SettingsDamaged(std::string why) {
  base::MutexLock lock(mu_);
  settings_damage_ = std::move(why);
}

void ServiceStatus::SettingsKept(std::string copy) {
  base::MutexLock lock(mu_);
  settings_kept_ = std::move(copy);
}

void ServiceStatus::SettingsUnread() {
  base::MutexLock lock(mu_);
  error_ = base::Error(std::string(kUnreadSettings));
  next_attempt_.reset();
  configured_ = true;  // the reason shows, whatever the settings hold
  SetState(ServiceState::kDisconnected);
}

void ServiceStatus::HeldBack(const base::Error& reason) {
  base::MutexLock lock(mu_);
  error_ = reason;
  next_attempt_.reset();
  configured_ = true;  // the reason shows even before anything is configured
  SetState(ServiceState::kDisconnected);
}

void ServiceStatus::ErrorRecorded(const base::Error& error) {
  base::MutexLock lock(mu_);
  error_ = error;
}

void ServiceStatus::WriteFailed(const base::Error& error) {
  base::MutexLock lock(mu_);
  error_ = error;
  write_error_ = error;
}

void ServiceStatus::ErrorCleared(const base::Error& error) {
  base::MutexLock lock(mu_);
  // Tested separately because the two can differ: a login or a later error may have replaced
  // error_ while write_error_ still stands. A different fault in error_ is kept.
  if (error_ && error_->SameFault(error)) error_.reset();
  if (write_error_ && write_error_->SameFault(error)) write_error_.reset();
}

void ServiceStatus::CallDone(const calls::Call& call, const std::string& file) {
  if (file.empty()) return;
  base::MutexLock lock(mu_);
  ++calls_recorded_;
  last_call_ = StatusReport::LastCall{file, call};
}

base::MaybeError ServiceStatus::Error() const {
  base::MutexLock lock(mu_);
  return error_;
}

StatusReport ServiceStatus::Report() const {
  StatusReport r;
  // Sharing ownership keeps these figures alive after the lock is released, even if Connected
  // replaces figures_ meanwhile.
  std::shared_ptr<const StageFigures> figures;
  {
    base::MutexLock lock(mu_);
    r.state = state_;
    r.address = address_;
    r.login = login_;
    r.since = since_;
    if (error_) {
      // An exchange's refusal may hold control bytes: the page and the JSON show them escaped.
      r.error = base::EscapeControls(error_->Text());
      r.error_words = WordsFor(*error_, address_);
    }
    if (write_error_) r.write_error = WordsFor(*write_error_, address_).Sentence();
    r.next_attempt = next_attempt_;
    r.connection_end = connection_end_;
    r.calls_recorded = calls_recorded_;
    r.last_call = last_call_;
    r.settings_error = settings_error_;
    r.settings_damage = settings_damage_;
    r.settings_kept = settings_kept_;
    figures = figures_;
  }
  if (figures) {
    // Relaxed loads suffice since each figure stands alone; together they need not show the same
    // instant.
    r.events_received = figures->messages.load(std::memory_order_relaxed);
    const std::int64_t last = figures->last_message_at.load(std::memory_order_relaxed);
    // Zero means no message has arrived yet, so the time is left absent rather than shown as the
    // clock's epoch.
    if (last != 0) r.last_event_at = base::WallTime(base::Nanos(last));
    if (r.state == ServiceState::kConnected) {
      r.calls_in_progress = figures->calls_in_progress.load(std::memory_order_relaxed);
    }
  }
  // Called after the lock is released, so the counter behind it may take a lock of its own.
  if (calls_waiting_) r.calls_waiting = calls_waiting_();
  r.calls_lost = calls_lost_.load();
  return r;
}

}  // namespace service
