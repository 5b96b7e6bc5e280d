// Chan<T>: a first-in-first-out queue between tasks, with a fixed capacity.
//
// Thread-safe: any number of tasks may send, receive and close at the same time.
//
// Capacity N > 0 buffers up to N items; Send blocks while the buffer is full. Capacity 0 is a
// direct hand-over: Send blocks until a receiver has taken the item. Close may be called by
// either side: afterwards every Send fails (an item not yet accepted is dropped and its Send
// returns false), and receivers first drain what was buffered, then see the close. So a
// consumer that stops early closes its input, and a producer blocked in Send is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace ami {

enum class RecvStatus {
  kValue,    // an item was taken
  kClosed,   // the channel is closed and drained
  kTimeout,  // the deadline passed (TryReceive: nothing is ready now)
};

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // present exactly when status is kValue
};

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Blocks while the channel is full (capacity 0: until a receiver takes the item). Returns
  // false, and drops the item, when the channel is closed before the item was accepted.
  bool Send(T item) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (capacity_ > 0) {
      send_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
      NotifyReceiversLocked();
      return true;
    }
    // Hand-over: one offer at a time; the sender waits until its offer is taken.
    send_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || items_.empty(); });
    if (closed_) return false;
    items_.push_back(std::move(item));
    const std::uint64_t ticket = ++offered_;
    NotifyReceiversLocked();
    send_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    items_.pop_front();  // still ours: only one offer is ever outstanding
    return false;
  }

  // Never blocks: queues the item when there is room (capacity > 0) and returns true; false,
  // dropping the item, when the channel is full or closed.
  bool TrySend(T item) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    NotifyReceiversLocked();
    return true;
  }

  // Blocks until an item arrives; empty once the channel is closed and drained.
  std::optional<T> Receive() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    recv_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = PopLocked();
    lock.Unlock();
    send_cv_.NotifyAll();
    return item;
  }

  Received<T> ReceiveUntil(base::Deadline deadline) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (!recv_cv_.WaitUntil(mu_, deadline,
                            [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); })) {
      return {RecvStatus::kTimeout, std::nullopt};
    }
    if (items_.empty()) return {RecvStatus::kClosed, std::nullopt};
    T item = PopLocked();
    lock.Unlock();
    send_cv_.NotifyAll();
    return {RecvStatus::kValue, std::move(item)};
  }

  // Never blocks; kTimeout means nothing is ready now.
  Received<T> TryReceive() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (!items_.empty()) {
      T item = PopLocked();
      lock.Unlock();
      send_cv_.NotifyAll();
      return {RecvStatus::kValue, std::move(item)};
    }
    if (closed_) return {RecvStatus::kClosed, std::nullopt};
    return {RecvStatus::kTimeout, std::nullopt};
  }

  // Idempotent. Releases every blocked sender and receiver.
  void Close() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    recv_cv_.NotifyAll();
    send_cv_.NotifyAll();
  }

  bool Closed() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return closed_;
  }

  // Items buffered now, ready to be taken.
  std::size_t Size() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return capacity_ > 0 ? items_.size() : 0;
  }

 private:
  // The caller wakes the senders (send_cv_) once it has released the lock, so a woken sender
  // does not at once block again on the lock.
  T PopLocked() REQUIRES(mu_) {
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    return item;
  }
  void NotifyReceiversLocked() REQUIRES(mu_) { recv_cv_.NotifyOne(); }

  const std::size_t capacity_;
  mutable base::Mutex mu_;
  base::CondVar recv_cv_;                      // items arrived or closed
  base::CondVar send_cv_;                      // room, an offer taken, or closed
  std::deque<T> items_ GUARDED_BY(mu_);        // capacity 0: the outstanding offer
  std::uint64_t offered_ GUARDED_BY(mu_) = 0;  // hand-over offers made
  std::uint64_t taken_ GUARDED_BY(mu_) = 0;    // items taken by receivers
  bool closed_ GUARDED_BY(mu_) = false;
};

// Both ends of a channel are held through this shared reference.
template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(std::size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

}  // namespace ami
