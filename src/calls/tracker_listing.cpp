// The listing after a lost connection: Resume, then the "Status" events that name the channels
// still up, up to "StatusComplete". Conversations between channels it names go on; what it
// does not name hung up while nobody was listening, and its calls are counted, not recorded.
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
