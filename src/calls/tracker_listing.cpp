// The listing after a lost connection: Resume, then the "Status" events that name the channels
// still up, up to "StatusComplete". Conversations between channels it names go on; what it
// does not name hung up while nobody was listening, and its calls are counted, not recorded.
#include <algorithm>
#include <chrono>

#include "calls/tracker_impl.hpp"

namespace calls {

using ami::Message;

void CallTracker::Impl::Resume() {
  listing_ = true;
  ++listings_;
  listed_before_ = next_order_;
}

CallTracker::Impl::Settling CallTracker::Impl::OnListingEvent(Event event, const Message& msg,
                                                              std::vector<Call>& done) {
  if (!listing_) return Settling::kNone;
  if (event == Event::kStatus) {
    // A channel still up after the connection was lost.
    const auto [id, number] = msg.Params<2>({"Uniqueid", "Calleridnum"});
    if (Channel* ch = TouchId(id, msg, "Channel")) {
      SetNumber(*ch, number);
      ch->listed = listings_;
    }
  } else if (event == Event::kStatusComplete) {
    EndListing();
    conversations_.Settle(End::kLost, done);
  }
  return Settling::kNone;
}

void CallTracker::Impl::Restore(const std::vector<LiveCall>& calls) {
  const base::Instant now = time_.Read();
  std::vector<Call> none;  // nothing ends here
  for (const LiveCall& call : calls) {
    const std::size_t n = call.path.size();
    // A chain runs from a bridge's member to a bridge's member: an even count, two at least.
    if (n < 2 || n % 2 != 0 || call.caller.empty()) continue;
    bool bridged = true;
    for (std::size_t k = 0; k < n; k += 2) bridged = bridged && !call.path[k].bridge.empty();
    if (!bridged) continue;
    std::vector<Channel*> chain;
    for (const LiveCall::Channel& kept : call.path) {
      if (kept.id.empty() || channels_.Find(kept.id)) break;  // named twice: not restored
      Channel& ch = *channels_.Add(kept.id).first;
      ch.order = next_order_++;
      ch.local = kept.local;
      ch.device = kept.device;
      ch.numbered_device = kept.numbered_device;
      SetNumber(ch, kept.number);
      chain.push_back(&ch);
    }
    if (chain.size() != n) {
      for (Channel* ch : chain) channels_.Remove(ch);
      continue;
    }
    for (std::size_t k = 0; k < n; k += 2) {
      Enter(*chain[k], call.path[k].bridge, true);
      Enter(*chain[k + 1], call.path[k].bridge, true);
      conversations_.Mark(chain[k]);
      if (k + 2 < n) {  // the two halves of one Local channel
        chain[k + 1]->partner = chain[k + 2];
        chain[k + 2]->partner = chain[k + 1];
      }
    }
    // Its start by the steady clock: as long ago as the wall clock says it began.
    const base::Nanos ago = std::max(base::Nanos(0), now.wall - call.start);
    time_.Begin(
        {call.start, now.steady - std::chrono::duration_cast<base::SteadyClock::duration>(ago)});
    conversations_.Settle(End::kNow, none);
    conversations_.Rename(*chain.front(), call.caller, call.other);
  }
  time_.Begin({});
}

void CallTracker::Impl::EndListing() {
  listing_ = false;
  // What the listing did not name hung up while nobody was listening: its calls cannot be
  // timed, so they are counted, not recorded.
  channels_.ForEach([this](Channel& ch) {
    if (ch.gone || ch.order >= listed_before_ || ch.listed == listings_) return;
    LoseConferenceCalls(ch);
    conversations_.Mark(&ch);
    Unhook(ch);
    gone_.push_back(&ch);
  });
}

}  // namespace calls
