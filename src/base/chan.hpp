// Chan<T>: a first-in-first-out queue between tasks, with a fixed capacity.
//
// Thread-safe: any number of tasks may send, receive and close at the same time.
//
// Capacity N > 0 buffers up to N items; Send blocks while the buffer is full. Capacity 0 is a
// direct hand-over: Send blocks until a receiver has taken the item. Close may be called by
// either side: afterwards every Send fails (an item not yet accepted is dropped and its Send
// returns false), and receivers first drain what was buffered, then see the close. So a
// consumer that stops early closes its input, and a producer blocked in Send is released.
//
// A sender that queues several items in a row (the connection's reader, after one socket
// read) may defer the wake-up: Send(item, Wake::kLater) queues the item at once, under the
// same capacity rules, but receivers and Select waiters are told only at Flush, on Close, or
// as soon as that sender has to wait for room (a receiver must be woken before the sender
// waits on it). Capacity 0 always wakes at once, since its sender waits for the taker.
//
// A sender that holds several items at once (the connection's reader, after one socket read)
// hands them over with SendAll: one lock and one wake-up for all that fit.
//
// Select waits on two channels and a deadline at once (the keep-alive stage needs exactly
// that); it is fair between the two channels. It may also watch a third channel for its
// close only (a stage that must end when its consumer closes its output).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace base {

// Wakes a Select that waits on several channels: registered with each of them, notified by
// any send or close. Used by Chan and Select.
class SelectWaiter {
 public:
  void Notify() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      signaled_ = true;
    }
    cv_.NotifyOne();
  }
  void Reset() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    signaled_ = false;
  }
  // Waits for a Notify since the last Reset; false when the deadline passed first.
  bool WaitUntil(const std::optional<Deadline>& deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto signaled = [&]() REQUIRES(mu_) { return signaled_; };
    if (!deadline) {
      cv_.Wait(mu_, signaled);
      return true;
    }
    return cv_.WaitUntil(mu_, *deadline, signaled);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool signaled_ GUARDED_BY(mu_) = false;
};

// When Send wakes the receivers: at once, or at the next Flush (see the top of this file).
enum class Wake { kNow, kLater };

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
  // With Wake::kLater (capacity > 0) the receivers are told at the next Flush, Close, or wait
  // of a sender for room, whichever comes first.
  bool Send(T item, Wake wake = Wake::kNow) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (capacity_ > 0) {
      auto has_room = [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; };
      if (!has_room()) {
        // The receivers must know of the deferred items, or nobody makes room.
        FlushLocked();
        send_cv_.Wait(mu_, has_room);
      }
      if (closed_) return false;
      items_.push_back(std::move(item));
      if (wake == Wake::kLater) {
        deferred_ = true;
      } else if (deferred_) {
        FlushLocked();  // wakes every receiver: several items may wait
      } else {
        NotifyReceiversLocked();
      }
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
    MutexLock lock(mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    if (deferred_) {
      FlushLocked();
    } else {
      NotifyReceiversLocked();
    }
    return true;
  }

  // Sends every item of `items` in order, as that many Sends would, but takes
  // the lock once and wakes the receivers once for each stretch of items that fits: all of
  // them when there is room, else as many as fit, then it waits for room as Send does and
  // goes on. Returns false when the channel was closed before every item was accepted; the
  // rest are dropped. `items` is left empty, its storage kept for the caller's next batch.
  bool SendAll(std::vector<T>& items) EXCLUDES(mu_) {
    bool sent = true;
    if (capacity_ == 0) {  // hand-overs: one at a time
      for (T& item : items) {
        if (!(sent = Send(std::move(item)))) break;
      }
    } else {
      MutexLock lock(mu_);
      std::size_t next = 0;
      while (next < items.size()) {
        send_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
        if (closed_) {
          sent = false;
          break;
        }
        const std::size_t before = items_.size();
        while (next < items.size() && items_.size() < capacity_) {
          items_.push_back(std::move(items[next++]));
        }
        if (items_.size() - before > 1) deferred_ = true;  // several receivers may take one
        if (deferred_) {
          FlushLocked();
        } else {
          NotifyReceiversLocked();
        }
      }
    }
    items.clear();
    return sent;
  }

  // Blocks until an item arrives; empty once the channel is closed and drained.
  std::optional<T> Receive() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    recv_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = PopLocked();
    lock.Unlock();
    send_cv_.NotifyAll();
    return item;
  }

  Received<T> ReceiveUntil(Deadline deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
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
    MutexLock lock(mu_);
    if (!items_.empty()) {
      T item = PopLocked();
      lock.Unlock();
      send_cv_.NotifyAll();
      return {RecvStatus::kValue, std::move(item)};
    }
    if (closed_) return {RecvStatus::kClosed, std::nullopt};
    return {RecvStatus::kTimeout, std::nullopt};
  }

  // Wakes the receivers and Select waiters for items sent with Wake::kLater, if any.
  void Flush() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    FlushLocked();
  }

  // Idempotent. Releases every blocked sender and receiver.
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    recv_cv_.NotifyAll();
    send_cv_.NotifyAll();
    for (SelectWaiter* w : waiters_) w->Notify();
  }

  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

  // Items buffered now, ready to be taken.
  std::size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return capacity_ > 0 ? items_.size() : 0;
  }

  // Registration of a Select that waits on this channel.
  void AddWaiter(SelectWaiter* w) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(SelectWaiter* w) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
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
  void NotifyReceiversLocked() REQUIRES(mu_) {
    recv_cv_.NotifyOne();
    for (SelectWaiter* w : waiters_) w->Notify();
  }
  void FlushLocked() REQUIRES(mu_) {
    if (!deferred_) return;
    deferred_ = false;
    // Several items may wait: every receiver may take one.
    recv_cv_.NotifyAll();
    for (SelectWaiter* w : waiters_) w->Notify();
  }

  const std::size_t capacity_;
  // Taken before the SelectWaiter's own lock (Notify under mu_), never after it.
  mutable Mutex mu_;
  CondVar recv_cv_;                            // items arrived or closed
  CondVar send_cv_;                            // room, an offer taken, or closed
  std::deque<T> items_ GUARDED_BY(mu_);        // capacity 0: the outstanding offer
  std::uint64_t offered_ GUARDED_BY(mu_) = 0;  // hand-over offers made
  std::uint64_t taken_ GUARDED_BY(mu_) = 0;    // items taken by receivers
  bool closed_ GUARDED_BY(mu_) = false;
  bool deferred_ GUARDED_BY(mu_) = false;  // items sent without a wake-up yet
  std::vector<SelectWaiter*> waiters_ GUARDED_BY(mu_);
};

// Both ends of a channel are held through this shared reference.
template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(std::size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

enum class Ready {
  kFirst,
  kSecond,
  kDeadline,
  kWatchClosed,  // the watched channel was closed (only when a watch was given)
};

// What Select found. With kFirst (kSecond) the value is empty when that channel was closed.
template <class A, class B>
struct Selection {
  Ready ready;
  std::optional<A> first;
  std::optional<B> second;
};

// Waits until `a` or `b` has an item or is closed, or the deadline passes. `b` may be null
// (then only `a` and the deadline count); no deadline waits without a time limit. When both
// channels are ready, either may be taken: the order of the checks alternates. A non-null
// `watch` is only watched for its close (kWatchClosed), and only when neither channel is ready.
template <class A, class B, class W = A>
Selection<A, B> Select(Chan<A>& a, Chan<B>* b, std::optional<Deadline> deadline,
                       Chan<W>* watch = nullptr) {
  thread_local bool second_first = false;
  second_first = !second_first;
  // Takes what is ready now, checking the two channels in the alternating order.
  auto take_ready = [&]() -> std::optional<Selection<A, B>> {
    for (int turn = 0; turn < 2; ++turn) {
      const bool try_second = (turn == 0) == second_first;
      if (try_second) {
        if (!b) continue;
        Received<B> r = b->TryReceive();
        if (r.status != RecvStatus::kTimeout) {
          return Selection<A, B>{Ready::kSecond, std::nullopt, std::move(r.value)};
        }
      } else {
        Received<A> r = a.TryReceive();
        if (r.status != RecvStatus::kTimeout) {
          return Selection<A, B>{Ready::kFirst, std::move(r.value), std::nullopt};
        }
      }
    }
    return std::nullopt;
  };
  // In a busy pipeline something is usually ready already: it is taken without registering a
  // waiter with the channels.
  if (std::optional<Selection<A, B>> ready = take_ready()) return std::move(*ready);

  SelectWaiter waiter;
  a.AddWaiter(&waiter);
  if (b) b->AddWaiter(&waiter);
  if (watch) watch->AddWaiter(&waiter);
  struct Unregister {
    Chan<A>& a;
    Chan<B>* b;
    Chan<W>* watch;
    SelectWaiter* w;
    ~Unregister() {
      a.RemoveWaiter(w);
      if (b) b->RemoveWaiter(w);
      if (watch) watch->RemoveWaiter(w);
    }
  } unregister{a, b, watch, &waiter};

  for (;;) {
    waiter.Reset();
    if (std::optional<Selection<A, B>> ready = take_ready()) return std::move(*ready);
    if (watch && watch->Closed()) return {Ready::kWatchClosed, std::nullopt, std::nullopt};
    if (!waiter.WaitUntil(deadline)) return {Ready::kDeadline, std::nullopt, std::nullopt};
  }
}

}  // namespace base
