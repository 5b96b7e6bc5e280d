// Conference rooms: who has met whom, room by room, and how many participations go on.
#include "calls/conference_rooms.hpp"

#include <gtest/gtest.h>

namespace calls {
namespace {

TEST(ConferenceRooms, CallersMeetOnlyThoseInTheSameRoomAtTheSameTime) {
  ConferenceRooms rooms;
  rooms.Enter("900@desks", 1);
  rooms.Enter("901@desks", 2);  // another room
  rooms.Enter("900@other", 3);  // the same extension in another context
  EXPECT_EQ(rooms.Meeting(), 0u);
  rooms.Enter("900@desks", 4);
  EXPECT_EQ(rooms.Meeting(), 2u);
  EXPECT_TRUE(rooms.Leave("900@desks", 1));
  // 4 stays met, alone now; 5 comes after 1 left and meets 4 only.
  rooms.Enter("900@desks", 5);
  EXPECT_EQ(rooms.Meeting(), 2u);
  EXPECT_TRUE(rooms.Leave("900@desks", 4));
  EXPECT_TRUE(rooms.Leave("900@desks", 5));
  EXPECT_FALSE(rooms.Leave("901@desks", 2));
  EXPECT_FALSE(rooms.Leave("900@other", 3));
  // A room emptied is a new room for the next caller.
  rooms.Enter("900@desks", 6);
  EXPECT_FALSE(rooms.Leave("900@desks", 6));
  // Leaving a room one is not in changes nothing.
  EXPECT_FALSE(rooms.Leave("900@desks", 7));
  EXPECT_EQ(rooms.Meeting(), 0u);
}

}  // namespace
}  // namespace calls
