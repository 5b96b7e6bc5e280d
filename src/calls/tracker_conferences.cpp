// Conferences: participants that say so ("ConfbridgeJoin"/"ConfbridgeLeave"; from 12 also the
// leaving of their bridge), one call each from joining to leaving, to the number dialled; and,
// where the conference application tells nothing (1.8's ConfBridge), callers the exchange
// answered itself who are at one extension at the same time (see ConferenceRooms). A queue's
// caller ("Join": answered to wait) is in no room.
#include <string>
#include <utility>

#include "calls/tracker_impl.hpp"

namespace calls {

using ami::Message;

CallTracker::Impl::Settling CallTracker::Impl::OnConferenceEvent(Event event, const Message& msg,
                                                                 std::vector<Call>& done) {
  switch (event) {
    case Event::kConfbridgeJoin:
      OnConferenceJoin(msg);
      break;
    case Event::kConfbridgeLeave:
      if (Channel* ch = Find(msg.Param("Uniqueid"))) EndParticipant(*ch, done);
      break;
    case Event::kJoin:  // a queue's caller, answered to wait: no conference
      if (Channel* ch = Find(msg.Param("Uniqueid"))) {
        ch->queued = true;
        LeaveRoom(*ch);
      }
      break;
    default:
      break;
  }
  return Settling::kNone;  // conferences are no chains of two-party bridges
}

void CallTracker::Impl::OnConferenceJoin(const Message& msg) {
  Channel* ch = Touch(msg, "Uniqueid", "Channel");
  if (!ch || ch->participant) return;
  LeaveRoom(*ch);
  SetNumber(*ch, msg.Param("Calleridnum"));
  ch->participant = true;
  ch->conference = std::string(msg.Param("Exten"));
  ch->joined = time_.Now();
  ++participants_;
}

void CallTracker::Impl::EndParticipant(Channel& ch, std::vector<Call>& done) {
  if (!ch.participant) return;
  ch.participant = false;
  --participants_;
  std::string number = CallerNumber(ch);
  if (number.empty()) return;
  done.push_back(Call{std::move(number), ch.joined.wall, base::Between(ch.joined, time_.Now()),
                      std::move(ch.conference)});
}

void CallTracker::Impl::EndConferenceCalls(Channel& ch, std::vector<Call>& done) {
  EndParticipant(ch, done);
  if (!LeaveRoom(ch)) return;
  // A conference participant seen only as a caller the exchange answered.
  std::string number = CallerNumber(ch);
  if (number.empty()) return;
  done.push_back(Call{std::move(number), ch.answered_at.wall,
                      base::Between(ch.answered_at, time_.Now()),
                      ch.room.substr(0, ch.room.find('@'))});
}

void CallTracker::Impl::LoseConferenceCalls(Channel& ch) {
  if (ch.participant) {
    ch.participant = false;
    --participants_;
    ++lost_;
  }
  if (LeaveRoom(ch)) ++lost_;
}

void CallTracker::Impl::EnterRoom(Channel& ch) {
  // Only a caller the exchange answered itself: nobody dialled it, it dialled nobody, it was
  // never bridged, and it is neither a conference participant that says so nor waiting in a
  // queue. A Local half is the exchange's own helper, never a caller in a room.
  if (ch.in_room || ch.room.empty() || ch.local || ch.dialled_by != 0 || ch.dialled_out ||
      ch.ever_bridged || ch.participant || ch.queued) {
    return;
  }
  ch.in_room = true;
  rooms_.Enter(ch.room, ch.order);
}

bool CallTracker::Impl::LeaveRoom(Channel& ch) {
  if (!ch.in_room) return false;
  ch.in_room = false;
  return rooms_.Leave(ch.room, ch.order);
}

}  // namespace calls
