// The records the call tracker keeps while the exchange knows them (channels and bridges), and
// what a channel's name and numbers tell. Only the tracker's own sources include this header.
//
// Channels and bridges live in RecordTables (record_table.hpp): a record stays put while it is
// known, so channels and bridges point at each other; a forgotten record is kept, renewed, for
// the next one. Not thread-safe: one tracker, one task.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace calls {

struct Channel;
struct Bridge;
using ConversationId = std::uint64_t;           // 0 is none
using WaitingHalves = std::array<Channel*, 2>;  // the ;1 and ;2 halves of one Local name

// What a channel record holds besides its strings: made new with one assignment when a record
// is reused, while the strings are emptied and keep their room.
struct ChannelFacts {
  std::size_t hash = 0;  // TextHash of the id
  // A Local half that waits for its other half in a map (see LocalPairs), and its key there.
  WaitingHalves* waiting = nullptr;
  const std::string* waiting_name = nullptr;
  std::uint64_t dialled_by = 0;  // the order of the channel that dialled it; 0: none
  std::uint64_t order = 0;       // creation order, from 1
  Channel* partner = nullptr;    // the other half of a Local channel, once known
  Bridge* bridge = nullptr;
  ConversationId conversation = 0;  // the conversation whose path holds it
  int dialling = 0;                 // its dials still ringing
  std::uint64_t settled = 0;        // the last settling that walked through it
  std::uint64_t listed = 0;         // the last listing that named it
  bool gone = false;                // hung up; forgotten once the event has been handled
  bool local = false;
  bool partner_gone = false;  // its other half has hung up
  bool being_dialled = false;
  bool ever_bridged = false;
  bool dialled_out = false;  // it has dialled somebody
  // The party it stands for answered a dial: on 1.4 the exchange then shows the number dialled
  // for it (a group's, a feature code's), not its own.
  bool callee = false;
  bool made_with_number = false;  // its "Newchannel" gave its number
  bool numbered_device = false;   // its device is a phone's number (see NumberedDevice)
  // It took another channel's place in a bridge by a transfer: the caller of what it forms.
  bool transferred = false;
  bool queued = false;   // answered by the exchange to wait in a queue
  bool in_room = false;  // in a conference room (see ConferenceRooms), under `room`
  // The plain shape: answered by "Newstate", completed by an "Unlink" naming it first.
  bool answered = false;
  base::Instant answered_at{};
  // A conference participant: since when.
  bool participant = false;
  base::Instant joined{};
};

struct Channel : ChannelFacts {
  std::string id;               // its unique id
  std::string device;           // the device its name gives, for a channel that is no Local half
  std::string number;           // latest known caller number; empty when unknown
  std::string link_number;      // what a link event called it: the last resort
  std::string answered_number;  // the plain shape's caller, as of its answer
  std::string conference;       // a conference participant: the number it dialled
  std::string room;  // before 12: the extension and context it called, as "exten@context"

  // Makes a forgotten record a new channel's. Every string above is emptied here.
  void Renew() {
    static_cast<ChannelFacts&>(*this) = ChannelFacts{};
    for (std::string* text :
         {&id, &device, &number, &link_number, &answered_number, &conference, &room}) {
      text->clear();
    }
  }
};

struct Bridge {
  std::string id;                 // its id: the exchange's, or "link " and a channel's
  std::size_t hash = 0;           // TextHash of the id
  std::vector<Channel*> members;  // two, as a rule; a few in a conference
  bool pairs = true;              // two members make a conversation (a basic bridge or a link)

  // Makes a forgotten record a new bridge's; the strings and the list keep their room.
  void Renew() {
    id.clear();
    hash = 0;
    members.clear();
    pairs = true;
  }
};

// When the event being handled happened: the time its bytes arrived, where the connection
// stamped it, or else the tracker's clocks, read once per event when first asked. One per
// tracker; every rule that starts or ends something reads it.
class EventTime {
 public:
  explicit EventTime(base::Clocks clocks) : clocks_(std::move(clocks)) {}
  // Before each followed event.
  void Begin(const base::Instant& received) { now_ = received; }
  const base::Instant& Now() {
    if (!now_.Known()) now_ = clocks_.Now();
    return now_;
  }
  // The clocks as they read now, whatever the event.
  base::Instant Read() const { return clocks_.Now(); }

 private:
  base::Clocks clocks_;
  base::Instant now_{};
};

// A number that names somebody: neither empty nor the exchange's "<unknown>" (any case).
// Every channel starts "<unknown>", so this is asked often: the eight bytes after the '<' are
// compared as one word, the letters' case bit (0x20) set on the number's side, which makes
// 'U' and 'u' alike and no other two bytes.
inline bool Known(std::string_view number) {
  if (number.size() != 9) return !number.empty();
  using Word = std::array<char, 8>;
  constexpr auto kTail = std::bit_cast<std::uint64_t>(Word{'u', 'n', 'k', 'n', 'o', 'w', 'n', '>'});
  constexpr auto kCaseBits =
      std::bit_cast<std::uint64_t>(Word{0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0});
  std::uint64_t tail;
  std::memcpy(&tail, number.data() + 1, sizeof tail);
  return number[0] != '<' || (tail | kCaseBits) != kTail;
}

// For "Local/201@group-0001;2" (",2" on 1.4): the name without its half suffix, and the half
// (1 or 2); 0 for any other channel.
int LocalHalf(std::string_view name, std::string_view& base);

// The device a channel's name gives: "SIP/201-0000003c" -> "201"; empty when there is none.
std::string_view DeviceOf(std::string_view name);

// True when a channel's name gives its phone's number: the device of a VoIP channel
// ("SIP/201-0000003c", "IAX2/201-1234", named after the peer, which offices name after its
// extension) that is a number (digits, perhaps after a '+'). A DAHDI or Zap channel is named
// after its port ("DAHDI/1-1"), which is no number to call.
bool NumberedDevice(std::string_view name);

// The number a call record gives a party: its own (the number its channel was made with, or
// else the phone its name gives, or whatever was known of it).
std::string PartyNumber(const Channel& ch);
// The number of a caller: what its last link showed for it (the dial plan may have set it since
// its channel was made), unless its party answered a dial; else its PartyNumber.
std::string CallerNumber(const Channel& ch);

}  // namespace calls
