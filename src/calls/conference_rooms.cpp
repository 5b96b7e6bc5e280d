/*
 * Finds rooms by a linear search on their name; a room exists from its first caller's entry until
 * its last one leaves, and each member carries its own flag for having met someone.
 */
#include "calls/conference_rooms.hpp"

#include <algorithm>

namespace calls {

void ConferenceRooms::Enter(std::string_view room, Who who) {
  auto found =
      std::find_if(rooms_.begin(), rooms_.end(), [room](const Room& r) { return r.name == room; });
  if (found == rooms_.end()) {
    rooms_.push_back(Room{std::string(room), {Member{who, false}}});
    return;
  }
  // The flag is never cleared: if A enters, then B, and B leaves, A's own Leave still returns
  // true.
  for (Member& member : found->members) member.met = true;
  found->members.push_back(Member{who, true});
}

bool ConferenceRooms::Leave(std::string_view room, Who who) {
  auto found =
      std::find_if(rooms_.begin(), rooms_.end(), [room](const Room& r) { return r.name == room; });
  if (found == rooms_.end()) return false;
  std::vector<Member>& members = found->members;
  auto member =
      std::find_if(members.begin(), members.end(), [who](const Member& m) { return m.who == who; });
  if (member == members.end()) return false;
  // Copied first, because the erase invalidates `member`.
  const bool met = member->met;
  members.erase(member);
  // Enter relies on this: a room it finds has somebody in it, so the newcomer counts as met.
  if (members.empty()) rooms_.erase(found);
  return met;
}

std::size_t ConferenceRooms::Meeting() const {
  std::size_t meeting = 0;
  for (const Room& room : rooms_) {
    meeting += std::count_if(room.members.begin(), room.members.end(),
                             [](const Member& m) { return m.met; });
  }
  return meeting;
}

}  // namespace calls
