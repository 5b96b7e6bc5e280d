// Transfers and parking before 12, where a party moves between channels by a masquerade
// ("Rename" events) and a parked call taken back is told by names ("UnParkedCall", then the
// link that joins the two). From 12 on a party keeps its unique id, so renames are not read,
// and "UnParkedCall" names both channels by unique id.
#include <string>
#include <string_view>

#include "calls/tracker_impl.hpp"

namespace calls {

using ami::Message;

CallTracker::Impl::Settling CallTracker::Impl::OnTransferEvent(Event event, const Message& msg) {
  switch (event) {
    case Event::kRename:  // before 12 only (see Handle)
      OnRename(msg);
      return Settling::kNow;
    case Event::kUnparkedCall:
      OnUnparkedCall(msg);
      return Settling::kNone;
    default:
      return Settling::kNone;
  }
}

void CallTracker::Impl::OnRename(const Message& msg) {
  const auto [id, name] = msg.Params<2>({"Uniqueid", "Newname"});
  Channel* ch = Find(id);
  if (!ch) return;
  // A masquerade renames the clone "<name><MASQ>", gives its name to the channel that takes
  // its party (the original), then renames the clone "<original's name><ZOMBIE>" and hangs it
  // up. On 1.4 these renames (and a "Newcallerid") are all that shows of it.
  if (name.ends_with("<ZOMBIE>")) {
    // What is left of a channel whose party went elsewhere: it stands for nobody, and the
    // conversation it held has ended, whether or not an unlink follows.
    masq_name_.clear();
    conversations_.Mark(ch);
    Unhook(*ch);
    gone_.push_back(ch);
    return;
  }
  if (constexpr std::string_view kMasq = "<MASQ>"; name.ends_with(kMasq)) {
    masq_clone_.assign(ch->id);
    masq_name_.assign(name.substr(0, name.size() - kMasq.size()));
    return;
  }
  if (masq_name_.empty() || name != masq_name_) return;  // a rename of its own: same party
  masq_name_.clear();
  Channel* clone = Find(masq_clone_);
  if (clone && clone != ch) TakePlace(*ch, *clone, name);
}

void CallTracker::Impl::TakePlace(Channel& ch, Channel& clone, std::string_view name) {
  conversations_.Mark(&ch);
  conversations_.Mark(&clone);
  LeaveRoom(ch);
  // A party in a bridge that another party replaces is a transfer: the conversation it held
  // ends now and the one the transfer forms starts, with the transferred party as its caller
  // whoever dialled whom before. A Local half or a channel not bridged (a parked call's or a
  // transfer's new channel, a ringing channel picked up) only gains the party it now carries:
  // a conversation through it goes on, and so do its dials.
  if (ch.bridge && !ch.local) {
    conversations_.Replace(ch.conversation);
    ch.transferred = true;
    ch.dialled_by = 0;
  }
  // Its place among Local halves is the clone's now.
  conversations_.Mark(ch.partner);
  pairs_.TakePlace(ch, clone);
  // And the party's numbers, as the exchange swaps them.
  ch.device = ch.local ? std::string() : std::string(DeviceOf(name));
  ch.numbered_device = !ch.local && NumberedDevice(name);
  ch.number = clone.number;
  ch.link_number = clone.link_number;
  ch.made_with_number = clone.made_with_number;
  ch.callee = clone.callee;
}

void CallTracker::Impl::OnUnparkedCall(const Message& msg) {
  // 12 and later name both channels.
  const auto [parkee_id, retriever_id] = msg.Params<2>({"Parkeeuniqueid", "Retrieveruniqueid"});
  if (!parkee_id.empty()) {
    Channel* parkee = Find(parkee_id);
    Channel* retriever = Find(retriever_id);
    if (parkee && retriever && parkee != retriever) Retrieved(*parkee, *retriever);
    return;
  }
  // Before 12, names only (1.4 sends no unique id): the link joining the two follows.
  const auto [parkee, retriever] = msg.Params<2>({"Channel", "From"});
  if (parkee.empty() || retriever.empty()) return;
  if (unparked_.size() == kMaxUnparked) unparked_.erase(unparked_.begin());
  unparked_.push_back(Unparked{std::string(parkee), std::string(retriever)});
}

void CallTracker::Impl::LinkUnparked(const Message& link, Channel& a, Channel& b) {
  if (unparked_.empty()) return;
  // The link of a parked call with whoever took it back names both as "UnParkedCall" did.
  const auto [name1, name2] = link.Params<2>({"Channel1", "Channel2"});
  for (auto it = unparked_.begin(); it != unparked_.end(); ++it) {
    const bool forward = it->parkee == name1 && it->retriever == name2;
    if (!forward && !(it->parkee == name2 && it->retriever == name1)) continue;
    if (forward) {
      Retrieved(a, b);
    } else {
      Retrieved(b, a);
    }
    unparked_.erase(it);
    return;
  }
}

void CallTracker::Impl::Retrieved(Channel& parkee, const Channel& retriever) {
  parkee.dialled_by = retriever.order;
}

}  // namespace calls
