// Channels: made ("Newchannel"), numbered ("Newcallerid"), answered ("Newstate", for the plain
// shape and the rooms) and hung up ("Hangup"); and the channel table every family looks in.
#include <string>
#include <string_view>

#include "calls/tracker_impl.hpp"

namespace calls {

using ami::Message;

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// True when `state`, in lower case, is "up".
bool IsUp(std::string_view state) {
  return state.size() == 2 && Lower(state[0]) == 'u' && Lower(state[1]) == 'p';
}

}  // namespace

CallTracker::Impl::Settling CallTracker::Impl::OnChannelEvent(Event event, const Message& msg,
                                                              std::vector<Call>& done) {
  switch (event) {
    case Event::kNewchannel:
    case Event::kNewcallerid:
      OnNewchannel(event, msg);
      return Settling::kNone;
    case Event::kNewstate:  // before 12 only (see Handle): the plain shape's answer
      OnNewstate(msg);
      return Settling::kNone;
    case Event::kHangup:
      OnHangup(msg.ParamsAt({"Uniqueid"}, at_.hangup)[0], done);
      return Settling::kNow;
    default:
      return Settling::kNone;
  }
}

void CallTracker::Impl::OnNewchannel(Event event, const Message& msg) {
  // Fields a search may not find cost a whole pass: 1.4's "Callerid" is read only when
  // "Calleridnum" is missing.
  const auto [id, number, name] =
      msg.ParamsAt({"Uniqueid", "Calleridnum", "Channel"},
                   event == Event::kNewchannel ? at_.newchannel : at_.newcallerid);
  Channel* ch = nullptr;
  if (event == Event::kNewchannel && !id.empty()) {
    ch = Create(id, name);  // new, as a rule: one search, not two
  } else {
    ch = Named(id, name);
  }
  if (!ch) return;
  const std::string_view shown = number.empty() ? msg.Param("Callerid") : number;
  SetNumber(*ch, shown);
  if (event != Event::kNewchannel) return;
  if (Known(shown)) ch->made_with_number = true;
  // Before 12 a conference may show only its callers' channels: the extension called names
  // the room (1.4 sends none). From 12 on ("Linkedid" in every channel event, before its first
  // bridge says so) conferences tell who joins them.
  if (!bridge_events_) {
    const auto [exten, context, linked] = msg.Params<3>({"Exten", "Context", "Linkedid"});
    if (!exten.empty() && linked.empty()) {
      ch->room.assign(exten);
      ch->room += '@';
      ch->room += context;
    }
  }
}

void CallTracker::Impl::OnNewstate(const Message& msg) {
  const auto [state, id] = msg.Params<2>({"Channelstate", "Uniqueid"});
  if (state != "6" && !IsUp(msg.Param("State"))) return;
  Channel* found = Find(id);
  if (!found || found->number.empty()) return;
  Channel& ch = *found;
  // A repeated answer restarts the call of the plain shape.
  if (!ch.answered) ++answered_plain_;
  ch.answered = true;
  ch.answered_number = ch.number;
  ch.answered_at = time_.Now();
  EnterRoom(ch);
}

void CallTracker::Impl::OnHangup(std::string_view id, std::vector<Call>& done) {
  Channel* found = Find(id);
  if (!found) return;
  Channel& ch = *found;
  EndConferenceCalls(ch, done);
  conversations_.Mark(&ch);
  Unhook(ch);
  gone_.push_back(&ch);
}

Channel* CallTracker::Impl::Find(std::string_view id) {
  if (id.empty()) return nullptr;
  Channel* ch = channels_.Find(id);
  return ch && !ch->gone ? ch : nullptr;
}

Channel* CallTracker::Impl::Touch(const Message& msg, std::string_view id_key,
                                  std::string_view name_key) {
  return TouchId(msg.Param(id_key), msg, name_key);
}

Channel* CallTracker::Impl::TouchId(std::string_view id, const Message& msg,
                                    std::string_view name_key) {
  if (id.empty()) return nullptr;
  // Most events name a channel already known, so it is looked for before a key is made.
  if (Channel* found = channels_.Find(id)) return found;
  return Create(id, msg.Param(name_key));
}

Channel* CallTracker::Impl::Named(std::string_view id, std::string_view name) {
  if (id.empty()) return nullptr;
  if (Channel* found = channels_.Find(id)) return found;
  return Create(id, name);
}

Channel* CallTracker::Impl::Create(std::string_view id, std::string_view name) {
  auto [found, added] = channels_.Add(id);
  Channel& ch = *found;
  if (!added) return &ch;
  ch.order = next_order_++;
  std::string_view base;
  if (const int half = LocalHalf(name, base)) {
    ch.local = true;
    pairs_.Pair(ch, half, base);
  } else {
    ch.device = std::string(DeviceOf(name));
    ch.numbered_device = NumberedDevice(name);
  }
  return &ch;
}

void CallTracker::Impl::SetNumber(Channel& ch, std::string_view number) {
  if (Known(number) && ch.number != number) ch.number = std::string(number);
}

void CallTracker::Impl::Unhook(Channel& ch) {
  Leave(ch);
  pairs_.Leave(ch);
  LeaveRoom(ch);
  if (ch.answered) --answered_plain_;
  ch.answered = false;
  ch.gone = true;
}

}  // namespace calls
