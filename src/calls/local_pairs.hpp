// The two halves of each Local channel, paired by name.
//
// A Local channel is two channels, "Local/201@group-0001;1" and ";2" (",1"/",2" on 1.4), that
// the exchange joins back to back. Pairing them by name covers every generation, where
// "LocalBridge" names both halves only from 12 on (and reading two fields deep in its 32 would
// cost more than comparing names). The exchange makes the two halves one after the other, so
// the half made last waits for its other half on its own (one comparison of names); when the
// next half made is not that, the waiting one moves to a map keyed by its name without the
// half suffix. A pair is kept in the channels themselves (Channel::partner, both ways).
//
// Part of the call tracker, for the tracker's own sources only; not thread-safe. The channels
// it holds are the tracker's: a channel leaves (Leave) before its record is forgotten.
#pragma once

#include <string>
#include <string_view>

#include "calls/record_table.hpp"
#include "calls/tracker_records.hpp"

namespace calls {

class LocalPairs {
 public:
  // Pairs a new Local half, `half` (1 or 2) of the Local channel named `base`, with its other
  // half when that is known, else leaves it waiting for it.
  void Pair(Channel& ch, int half, std::string_view base);
  // `ch` no longer stands for its half (it hung up, or a masquerade moved another party in):
  // its other half is told its partner has gone, and it waits for nobody.
  void Leave(Channel& ch);
  // A masquerade: `ch` takes the place of `clone` among Local halves (whether it is a half,
  // its other half, what it waits for), and `clone` waits for nobody.
  void TakePlace(Channel& ch, Channel& clone);

 private:
  // Takes a half out of the waiting ones.
  void StopWaiting(Channel& ch);

  struct LastHalf {
    Channel* ch = nullptr;  // null once paired or gone
    int half = 0;           // 1 or 2
    std::string base;       // the name without ";1"/";2" (",1"/",2" on 1.4)
  };
  LastHalf last_half_;
  TextMap<WaitingHalves> waiting_halves_;
};

}  // namespace calls
