#include "calls/local_pairs.hpp"

namespace calls {

void LocalPairs::Pair(Channel& ch, int half, std::string_view base) {
  auto pair = [&ch](Channel& other) {
    ch.partner = &other;
    other.partner = &ch;
  };
  // The half made just before, as a rule.
  if (last_half_.ch && last_half_.half == 3 - half && last_half_.base == base) {
    pair(*last_half_.ch);
    last_half_.ch = nullptr;
    return;
  }
  // One made earlier that still waits.
  if (!waiting_halves_.empty()) {
    if (auto entry = waiting_halves_.find(base); entry != waiting_halves_.end()) {
      if (Channel* other = entry->second[2 - half]) {
        StopWaiting(*other);
        pair(*other);
        return;
      }
    }
  }
  // None yet: this half waits as the last one made, and the one before it in the map.
  if (Channel* before = last_half_.ch) {
    auto entry = waiting_halves_.try_emplace(last_half_.base).first;
    WaitingHalves& halves = entry->second;
    Channel*& slot = halves[last_half_.half - 1];
    if (slot) slot->waiting = nullptr;  // a half of the same name: it can no longer pair
    slot = before;
    before->waiting = &halves;
    before->waiting_name = &entry->first;
  }
  last_half_.ch = &ch;
  last_half_.half = half;
  last_half_.base.assign(base);
}

void LocalPairs::Leave(Channel& ch) {
  if (ch.partner) {
    ch.partner->partner = nullptr;
    ch.partner->partner_gone = true;
    ch.partner = nullptr;
  }
  StopWaiting(ch);
}

void LocalPairs::TakePlace(Channel& ch, Channel& clone) {
  Leave(ch);
  ch.local = clone.local;
  ch.partner_gone = clone.partner_gone;
  if (clone.partner) {
    ch.partner = clone.partner;
    ch.partner->partner = &ch;
    clone.partner = nullptr;
  }
  StopWaiting(clone);
}

void LocalPairs::StopWaiting(Channel& ch) {
  if (last_half_.ch == &ch) last_half_.ch = nullptr;
  if (!ch.waiting) return;
  WaitingHalves& halves = *ch.waiting;
  for (Channel*& half : halves) {
    if (half == &ch) half = nullptr;
  }
  if (!halves[0] && !halves[1]) waiting_halves_.erase(waiting_halves_.find(*ch.waiting_name));
  ch.waiting = nullptr;
}

}  // namespace calls
