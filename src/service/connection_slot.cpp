/*
 * Guards one connection pointer, an exited flag and the count of short lives with a single mutex,
 * so that each method tests and changes them in one step.
 */
#include "service/connection_slot.hpp"

#include <utility>

namespace service {

std::shared_ptr<ami::Conn> ConnectionSlot::Current() const {
  base::MutexLock lock(mu_);
  return conn_;
}

std::shared_ptr<ami::Conn> ConnectionSlot::Take() {
  base::MutexLock lock(mu_);
  return std::exchange(conn_, nullptr);
}

bool ConnectionSlot::Install(std::shared_ptr<ami::Conn> conn) {
  base::MutexLock lock(mu_);
  if (exited_) return false;
  conn_ = std::move(conn);
  return true;
}

std::optional<ConnectionSlot::Loss> ConnectionSlot::Ended(const ami::Conn* conn,
                                                          base::Nanos lived) {
  base::MutexLock lock(mu_);
  // Compared by address alone: a connection taken out or replaced no longer matches, so its end
  // asks for nothing and leaves the count of short lives as it was.
  if (conn_.get() != conn || exited_) return std::nullopt;
  const RetryRequest request = short_lives_.AfterLoss(lived);
  return Loss{.request = request, .short_lives_in_a_row = short_lives_.InARow()};
}

bool ConnectionSlot::Exited() const {
  base::MutexLock lock(mu_);
  return exited_;
}

std::shared_ptr<ami::Conn> ConnectionSlot::Exit() {
  base::MutexLock lock(mu_);
  exited_ = true;
  return conn_;
}

std::shared_ptr<ami::Conn> ConnectionSlot::ExitAndTake() {
  base::MutexLock lock(mu_);
  exited_ = true;
  return std::exchange(conn_, nullptr);
}

}  // namespace service
