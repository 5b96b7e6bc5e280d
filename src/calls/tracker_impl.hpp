// The call tracker's state and its rules. Only the tracker's own sources include this header.
//
// CallTracker::Impl holds what the tracker knows: channels and bridges in record tables, the
// Local pairs, the conversations, the conference rooms, and the little state of transfers,
// parking and the listing. Its rules come in families of events, each family in a file:
//
//   call_tracker.cpp         an event's name to its family, and what follows every event
//   tracker_channels.cpp     channels: made, numbered, answered, hung up
//   tracker_bridges.cpp      who is connected with whom: links and bridges
//   tracker_dials.cpp        who called whom
//   tracker_transfers.cpp    masquerades (transfers, parking, pickups), parked calls taken back
//   tracker_conferences.cpp  conference participants and rooms, a queue's callers
//   tracker_listing.cpp      the listing of channels still up after a lost connection
//
// A family's handler changes channels and bridges, marking each channel before it changes it
// (Conversations::Mark), and says what its event asks of the conversations (Settling). The
// entry then settles them, forgets the channels the event hung up, and completes what an
// unlink of the previous event ended and this one did not continue. One task owns the tracker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ami/message.hpp"
#include "base/clock.hpp"
#include "calls/call_tracker.hpp"
#include "calls/conference_rooms.hpp"
#include "calls/conversations.hpp"
#include "calls/local_pairs.hpp"
#include "calls/record_table.hpp"
#include "calls/tracker_records.hpp"

namespace calls {

class CallTracker::Impl {
 public:
  explicit Impl(base::Clocks clocks);

  // `at`: when the event happened; unknown (default) when the clocks are to tell.
  void Handle(const ami::Message& msg, const base::Instant& at, std::vector<Call>& done);
  void Finish(std::vector<Call>& done) { conversations_.Finish(done); }
  void Resume();
  std::vector<LiveCall> LiveCalls() const { return conversations_.Live(); }
  std::uint64_t LiveChanges() const { return conversations_.Changes(); }
  void Restore(const std::vector<LiveCall>& calls);
  std::size_t CallsInProgress() const;
  std::uint64_t CallsLost() const { return conversations_.Lost() + lost_; }
  std::size_t Channels() const { return channels_.size(); }

 private:
  // The followed events, family by family.
  enum class Event : std::uint8_t {
    kOther,
    kNewchannel,  // channels
    kNewcallerid,
    kNewstate,
    kHangup,
    kLink,  // bridges
    kUnlink,
    kBridge,
    kBridgeEnter,
    kBridgeLeave,
    kDial,  // dials
    kDialBegin,
    kDialEnd,
    kRename,  // transfers and parking
    kUnparkedCall,
    kConfbridgeJoin,  // conferences
    kConfbridgeLeave,
    kJoin,
    kStatus,  // the listing
    kStatusComplete,
  };
  // What a handled event asks of the conversations.
  enum class Settling : std::uint8_t {
    kNone,      // nothing that makes or breaks a chain has changed
    kNow,       // settle; what ended is complete with this event
    kDeferred,  // settle; what ended waits for the next event (an unlink)
  };
  using End = Conversations::End;

  // The entry (call_tracker.cpp).
  static Event Classify(std::string_view name);
  void HandleFollowed(Event event, const ami::Message& msg, std::vector<Call>& done);

  // Channels (tracker_channels.cpp): "Newchannel", "Newcallerid", "Newstate", "Hangup".
  Settling OnChannelEvent(Event event, const ami::Message& msg, std::vector<Call>& done);
  void OnNewchannel(Event event, const ami::Message& msg);  // and "Newcallerid"
  void OnNewstate(const ami::Message& msg);
  void OnHangup(std::string_view id, std::vector<Call>& done);
  // The channel `id`, unless it is unknown or has hung up; null for an empty id.
  Channel* Find(std::string_view id);
  // The channel the event's `id_key` names, created with the name under `name_key` when it is
  // new; null when the event names none.
  Channel* Touch(const ami::Message& msg, std::string_view id_key, std::string_view name_key);
  // The same for an id already read from the event.
  Channel* TouchId(std::string_view id, const ami::Message& msg, std::string_view name_key);
  // The same with the name read already.
  Channel* Named(std::string_view id, std::string_view name);
  // The channel `id` (not empty), created with `name` when it is new.
  Channel* Create(std::string_view id, std::string_view name);
  void SetNumber(Channel& ch, std::string_view number);
  // Takes a channel that hung up out of its bridge, its Local pair and its room; it is
  // forgotten once the event has been handled.
  void Unhook(Channel& ch);

  // Bridges (tracker_bridges.cpp): "Link", "Unlink", "Bridge", "BridgeEnter", "BridgeLeave".
  Settling OnBridgeEvent(Event event, const ami::Message& msg, std::vector<Call>& done);
  void OnLink(const ami::Message& msg);
  void OnUnlink(const ami::Message& msg, std::vector<Call>& done);
  void OnBridgeEnter(const ami::Message& msg);
  void OnBridgeLeave(const ami::Message& msg, std::vector<Call>& done);
  void Enter(Channel& ch, std::string_view bridge_id, bool pairs);
  void Leave(Channel& ch);

  // Dials (tracker_dials.cpp): "Dial", "DialBegin", "DialEnd".
  Settling OnDialEvent(Event event, const ami::Message& msg);
  void OnDial(const ami::Message& msg);
  void OnDialBegin(Channel& dialler, Channel& dest);
  void OnDialEnd(const ami::Message& msg);

  // Transfers and parking before 12 (tracker_transfers.cpp): "Rename", "UnParkedCall", and
  // the link that follows a parked call taken back.
  Settling OnTransferEvent(Event event, const ami::Message& msg);
  void OnRename(const ami::Message& msg);
  // A masquerade: `ch` takes the party of `clone` (which is left a zombie), with its name.
  void TakePlace(Channel& ch, Channel& clone, std::string_view name);
  void OnUnparkedCall(const ami::Message& msg);
  // A link of `a` and `b`: when it joins a parked call taken back with whoever took it, that
  // one is its caller.
  void LinkUnparked(const ami::Message& link, Channel& a, Channel& b);
  // Whoever took a parked call back is its caller, as if it had dialled it.
  static void Retrieved(Channel& parkee, const Channel& retriever);

  // Conferences (tracker_conferences.cpp): "ConfbridgeJoin", "ConfbridgeLeave", a queue's
  // "Join"; callers in rooms (see ConferenceRooms).
  Settling OnConferenceEvent(Event event, const ami::Message& msg, std::vector<Call>& done);
  void OnConferenceJoin(const ami::Message& msg);
  // A participant that says so leaves its conference: its participation is complete.
  void EndParticipant(Channel& ch, std::vector<Call>& done);
  // `ch` has hung up: its participation, told or in a room, is complete.
  void EndConferenceCalls(Channel& ch, std::vector<Call>& done);
  // `ch` hung up unseen: its participation is counted as lost.
  void LoseConferenceCalls(Channel& ch);
  // A caller the exchange answered itself enters the room of what it called.
  void EnterRoom(Channel& ch);
  // Takes it out of its room, if it is in one; true when it met somebody there.
  bool LeaveRoom(Channel& ch);

  // The listing (tracker_listing.cpp): "Status", "StatusComplete".
  Settling OnListingEvent(Event event, const ami::Message& msg, std::vector<Call>& done);
  // Forgets the channels known before Resume that the listing did not name.
  void EndListing();

  EventTime time_;
  // Where the fields read from each kind of event were found in the last one of its kind.
  struct FieldHints {
    ami::ParamTable::Hints<3> newchannel{}, newcallerid{};
    ami::ParamTable::Hints<2> dial_begin{}, dial_end{};
    ami::ParamTable::Hints<4> bridge_enter{};
    ami::ParamTable::Hints<1> bridge_leave{}, hangup{};
  };
  FieldHints at_;

  // Channels and bridges.
  RecordTable<Channel> channels_;
  RecordTable<Bridge> bridges_;
  LocalPairs pairs_;
  std::uint64_t next_order_ = 1;  // 0 is no channel
  std::vector<Channel*> gone_;    // hung up by the current event
  bool saw_bridges_ = false;      // the feed tells who is connected: the plain shape is not counted
  bool bridge_events_ = false;    // the exchange is 12 or later (it sent a "BridgeEnter")
  std::size_t answered_plain_ = 0;  // answered channels of the plain shape

  Conversations conversations_;  // after time_, which it reads

  // Transfers and parking: the clone of the masquerade under way (its first "Rename", to
  // "<name><MASQ>"), whose name the next rename gives to the channel that takes its party;
  // parked calls taken back on 1.4 to 11, by channel names, until the link that joins them.
  std::string masq_clone_, masq_name_;
  struct Unparked {
    std::string parkee, retriever;
  };
  static constexpr std::size_t kMaxUnparked = 16;
  std::vector<Unparked> unparked_;

  // Conferences.
  ConferenceRooms rooms_;
  std::size_t participants_ = 0;  // participants that say so, going on

  // The listing.
  bool listing_ = false;             // between Resume and the end of the listing
  std::uint64_t listings_ = 0;       // Resume calls so far
  std::uint64_t listed_before_ = 0;  // channels older than this were known before Resume
  std::uint64_t lost_ = 0;           // conference participations that ended unseen
};

}  // namespace calls
