// Who called whom: "Dial" (1.4 to 11; from 1.6 with "SubEvent" Begin and End), "DialBegin" and
// "DialEnd" (12 and later). The dialled channel notes its dialler, which makes the dialler's
// side the caller; a channel still ringing out or being rung keeps a Local chain open.
#include <string_view>

#include "calls/tracker_impl.hpp"

namespace calls {

using ami::Message;

CallTracker::Impl::Settling CallTracker::Impl::OnDialEvent(Event event, const Message& msg) {
  switch (event) {
    case Event::kDial:
      OnDial(msg);
      return Settling::kNow;
    case Event::kDialBegin: {
      // Both channels are known from their "Newchannel", as a rule: a name is read (a field
      // more, a cache miss more) only for a channel that is not.
      const auto [dest_id, dialler_id] = msg.ParamsAt({"Destuniqueid", "Uniqueid"}, at_.dial_begin);
      Channel* dest = TouchId(dest_id, msg, "Destchannel");
      Channel* dialler = TouchId(dialler_id, msg, "Channel");
      if (dest && dialler) OnDialBegin(*dialler, *dest);
      return Settling::kNone;  // ringing more makes no chain whole and breaks none
    }
    case Event::kDialEnd:
      OnDialEnd(msg);
      return Settling::kNow;
    default:
      return Settling::kNone;
  }
}

void CallTracker::Impl::OnDial(const Message& msg) {
  const std::string_view subevent = msg.Param("Subevent");
  if (subevent.empty()) {
    // 1.4: one event per dial, at its start, and none at its end.
    Channel* dest = Touch(msg, "Destuniqueid", "Destination");
    Channel* source = Touch(msg, "Srcuniqueid", "Source");
    if (dest && source && dest != source) {
      dest->dialled_by = source->order;
      dest->callee = true;
      source->dialled_out = true;
      LeaveRoom(*dest);
      LeaveRoom(*source);
    }
    return;
  }
  Channel* dialler = Touch(msg, "Uniqueid", "Channel");
  if (!dialler) return;
  if (subevent == "Begin") {
    Channel* dest = Touch(msg, "Destuniqueid", "Destination");
    if (dest) OnDialBegin(*dialler, *dest);
  } else if (subevent == "End") {
    conversations_.Mark(dialler);
    if (dialler->dialling > 0) --dialler->dialling;
  }
}

void CallTracker::Impl::OnDialBegin(Channel& dialler, Channel& dest) {
  // An origination has no dialling channel: its first leg is nobody's call.
  if (&dest == &dialler) return;
  dest.dialled_by = dialler.order;
  dest.being_dialled = true;
  dest.callee = true;
  ++dialler.dialling;
  dialler.dialled_out = true;
  LeaveRoom(dest);
  LeaveRoom(dialler);
}

void CallTracker::Impl::OnDialEnd(const Message& msg) {
  const auto [dest_id, dialler_id] = msg.ParamsAt({"Destuniqueid", "Uniqueid"}, at_.dial_end);
  Channel* dest = Find(dest_id);
  Channel* dialler = Find(dialler_id);
  if (dialler) {
    conversations_.Mark(dialler);
    if (dialler->dialling > 0) --dialler->dialling;
  }
  if (!dest) return;
  conversations_.Mark(dest);
  dest->being_dialled = false;
  // A pickup answers with another channel than the one dialled; any other end names the
  // channel its "DialBegin" named, whose dialler this is already.
  if (dialler && dialler != dest) {
    dest->dialled_by = dialler->order;
    dest->callee = true;
  }
}

}  // namespace calls
