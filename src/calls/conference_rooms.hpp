// Conference rooms seen only as callers the exchange answered itself.
//
// Some conference applications tell the manager interface nothing (1.8's ConfBridge, with the
// "call" event class: a participant's channel shows only "Newchannel", "Newstate" Up and
// "Hangup"). Such a caller is one the exchange answered, who dialled nobody, was dialled by
// nobody and was never bridged. One of them alone at an extension is no conversation (an
// announcement, voicemail); callers at the same extension at the same time are in one room,
// and each of them, from entering to leaving, is a participant of a conference.
//
// ConferenceRooms keeps who is in which room and whether they met anybody there. A room is
// named by the caller's extension and context. A plain object owned by one CallTracker; not
// thread-safe. Rooms are few at any time: they are searched in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace calls {

class ConferenceRooms {
 public:
  using Who = std::uint64_t;  // a caller, by an identity the owner keeps unique

  // `who` is in `room` now (not already in a room); whoever is there meets it.
  void Enter(std::string_view room, Who who);
  // `who` leaves `room`; true when it met somebody there while it was in.
  bool Leave(std::string_view room, Who who);
  // Callers in a room who have met somebody there: conference participations going on.
  std::size_t Meeting() const;

 private:
  struct Member {
    Who who = 0;
    bool met = false;
  };
  struct Room {
    std::string name;
    std::vector<Member> members;
  };
  std::vector<Room> rooms_;  // none empty
};

}  // namespace calls
