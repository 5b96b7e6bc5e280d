// Who is connected with whom: "Link"/"Unlink" (1.4, 1.8), "Bridge" with "Bridgestate" Link or
// Unlink (1.6 to 11), "BridgeEnter"/"BridgeLeave" (12 and later). A 12+ bridge is kept by its
// id (two members of a "basic" one make a pair; conferences, parking and holding bridges do
// not); before 12, a link is a bridge of its own.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "calls/tracker_impl.hpp"

namespace calls {

using ami::Message;

CallTracker::Impl::Settling CallTracker::Impl::OnBridgeEvent(Event event, const Message& msg,
                                                             std::vector<Call>& done) {
  if (event == Event::kBridge) {
    // 1.6 to 11: "Bridge" with the fields of "Link" and "Unlink".
    const std::string_view state = msg.Param("Bridgestate");
    event = state == "Link" ? Event::kLink : state == "Unlink" ? Event::kUnlink : Event::kOther;
  }
  switch (event) {
    case Event::kLink:
      OnLink(msg);
      return Settling::kNow;
    case Event::kUnlink:
      OnUnlink(msg, done);
      return Settling::kDeferred;  // 1.4 may link the same pair again with the next event
    case Event::kBridgeEnter:
      bridge_events_ = true;
      OnBridgeEnter(msg);
      return Settling::kNow;
    case Event::kBridgeLeave:
      OnBridgeLeave(msg, done);
      return Settling::kNow;
    default:
      return Settling::kNone;
  }
}

void CallTracker::Impl::OnLink(const Message& msg) {
  Channel* a = Touch(msg, "Uniqueid1", "Channel1");
  Channel* b = Touch(msg, "Uniqueid2", "Channel2");
  if (!a || !b || a == b) return;
  if (Known(msg.Param("Callerid1"))) a->link_number = std::string(msg.Param("Callerid1"));
  if (Known(msg.Param("Callerid2"))) b->link_number = std::string(msg.Param("Callerid2"));
  LinkUnparked(msg, *a, *b);
  if (a->bridge && a->bridge == b->bridge) return;
  conversations_.Mark(a);
  conversations_.Mark(b);
  const std::string bridge_id = "link " + std::string(a->id);
  Enter(*a, bridge_id, true);
  Enter(*b, bridge_id, true);
}

void CallTracker::Impl::OnUnlink(const Message& msg, std::vector<Call>& done) {
  Channel* a = Find(msg.Param("Uniqueid1"));
  if (a && a->answered && !a->ever_bridged) {
    // The plain shape: the first channel's answer to this unlink.
    Call call{a->answered_number, a->answered_at.wall, base::Between(a->answered_at, time_.Now()),
              std::string(msg.Param("Callerid2"))};
    a->answered = false;
    --answered_plain_;
    done.push_back(std::move(call));
    return;
  }
  Channel* b = Find(msg.Param("Uniqueid2"));
  if (!a || !b || !a->bridge || a->bridge != b->bridge) return;
  conversations_.Mark(a);
  conversations_.Mark(b);
  Leave(*a);
  Leave(*b);
}

void CallTracker::Impl::OnBridgeEnter(const Message& msg) {
  const auto [id, bridge_id, number, type] =
      msg.ParamsAt({"Uniqueid", "Bridgeuniqueid", "Calleridnum", "Bridgetype"}, at_.bridge_enter);
  Channel* ch = TouchId(id, msg, "Channel");
  if (!ch || bridge_id.empty()) return;
  SetNumber(*ch, number);
  conversations_.Mark(ch);
  if (Bridge* bridge = bridges_.Find(bridge_id)) {
    for (Channel* member : bridge->members) conversations_.Mark(member);
  }
  Enter(*ch, bridge_id, type.empty() || type == "basic");
}

void CallTracker::Impl::OnBridgeLeave(const Message& msg, std::vector<Call>& done) {
  Channel* ch = Find(msg.ParamsAt({"Uniqueid"}, at_.bridge_leave)[0]);
  if (!ch) return;
  EndParticipant(*ch, done);
  if (ch->bridge) {
    conversations_.Mark(ch);
    Leave(*ch);
  }
}

void CallTracker::Impl::Enter(Channel& ch, std::string_view bridge_id, bool pairs) {
  if (ch.bridge && ch.bridge->id == bridge_id) return;
  Leave(ch);
  LeaveRoom(ch);
  auto [bridge, added] = bridges_.Add(bridge_id);
  if (added) bridge->pairs = pairs;
  ch.bridge = bridge;
  ch.bridge->members.push_back(&ch);
  ch.ever_bridged = true;
  saw_bridges_ = true;
}

void CallTracker::Impl::Leave(Channel& ch) {
  Bridge* bridge = ch.bridge;
  if (!bridge) return;
  ch.bridge = nullptr;
  auto& members = bridge->members;
  members.erase(std::remove(members.begin(), members.end(), &ch), members.end());
  if (bridge->members.empty()) bridges_.Remove(bridge);
}

}  // namespace calls
