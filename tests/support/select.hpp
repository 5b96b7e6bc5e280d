// Select: waits on two channels and a deadline at once (fair between the two channels), and
// may also watch a third channel for its close only (a stage that must end when its consumer
// closes its output).
//
// A free function over base::Chan: safe to call from any number of tasks, as the channels are.
#pragma once

#include <optional>
#include <utility>

#include "base/chan.hpp"
#include "base/clock.hpp"

namespace support {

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
Selection<A, B> Select(base::Chan<A>& a, base::Chan<B>* b, std::optional<base::Deadline> deadline,
                       base::Chan<W>* watch = nullptr) {
  thread_local bool second_first = false;
  second_first = !second_first;
  // Takes what is ready now, checking the two channels in the alternating order.
  auto take_ready = [&]() -> std::optional<Selection<A, B>> {
    for (int turn = 0; turn < 2; ++turn) {
      const bool try_second = (turn == 0) == second_first;
      if (try_second) {
        if (!b) continue;
        base::Received<B> r = b->TryReceive();
        if (r.status != base::RecvStatus::kTimeout) {
          return Selection<A, B>{Ready::kSecond, std::nullopt, std::move(r.value)};
        }
      } else {
        base::Received<A> r = a.TryReceive();
        if (r.status != base::RecvStatus::kTimeout) {
          return Selection<A, B>{Ready::kFirst, std::move(r.value), std::nullopt};
        }
      }
    }
    return std::nullopt;
  };
  // What is ready already is taken without registering a waiter with the channels.
  if (std::optional<Selection<A, B>> ready = take_ready()) return std::move(*ready);

  base::SelectWaiter waiter;
  a.AddWaiter(&waiter);
  if (b) b->AddWaiter(&waiter);
  if (watch) watch->AddWaiter(&waiter);
  struct Unregister {
    base::Chan<A>& a;
    base::Chan<B>* b;
    base::Chan<W>* watch;
    base::SelectWaiter* w;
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

}  // namespace support
