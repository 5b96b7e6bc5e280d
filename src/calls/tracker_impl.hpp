// The call tracker's state and its rules. Only the tracker's own sources include this header.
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
  explicit Impl(base::WallClock clock);

  void Handle(const ami::Message& msg, std::vector<Call>& done);
  void Finish(std::vector<Call>& done) { conversations_.Finish(done); }
  void Resume();
  std::size_t CallsInProgress() const;
  std::uint64_t CallsLost() const { return conversations_.Lost() + lost_; }
  std::size_t Channels() const { return channels_.size(); }

 private:
  enum class Event : std::uint8_t;
  using End = Conversations::End;

  static Event Classify(std::string_view name);
  void HandleFollowed(Event event, const ami::Message& msg, std::vector<Call>& done);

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
  // Takes a channel that hung up out of its bridge and its Local pair; it is forgotten once
  // the event has been handled.
  void Unhook(Channel& ch);
  void SetNumber(Channel& ch, std::string_view number);

  void OnNewstate(const ami::Message& msg);
  void OnLink(const ami::Message& msg);
  void OnUnlink(const ami::Message& msg, std::vector<Call>& done);
  void OnBridgeEnter(const ami::Message& msg);
  void OnDial(const ami::Message& msg);
  void OnDialBegin(Channel& dialler, Channel& dest);
  void OnDialEnd(const ami::Message& msg);
  void OnHangup(std::string_view id, std::vector<Call>& done);
  void OnConferenceJoin(const ami::Message& msg);
  void EndParticipant(Channel& ch, std::vector<Call>& done);
  // Transfers and parking before 12.
  void OnRename(const ami::Message& msg);
  // A masquerade: `ch` takes the party of `clone` (which is left a zombie), with its name.
  void TakePlace(Channel& ch, Channel& clone, std::string_view name);
  void OnUnparkedCall(const ami::Message& msg);
  // Whoever took a parked call back is its caller, as if it had dialled it.
  static void Retrieved(Channel& parkee, const Channel& retriever);
  // A caller the exchange answered itself, in a conference room (see ConferenceRooms).
  void EnterRoom(Channel& ch);
  // Takes it out of its room, if it is in one; true when it met somebody there.
  bool LeaveRoom(Channel& ch);

  void Enter(Channel& ch, std::string_view bridge_id, bool pairs);
  void Leave(Channel& ch);
  // Forgets the channels known before Resume that the listing did not name.
  void EndListing();

  base::WallClock clock_;
  // Where the fields read from each kind of event were found in the last one of its kind.
  struct FieldHints {
    ami::ParamTable::Hints<3> newchannel{}, newcallerid{};
    ami::ParamTable::Hints<2> dial_begin{}, dial_end{};
    ami::ParamTable::Hints<4> bridge_enter{};
    ami::ParamTable::Hints<1> bridge_leave{}, hangup{};
  };
  FieldHints at_;
  std::uint64_t next_order_ = 1;  // 0 is no channel
  bool saw_bridges_ = false;      // the feed tells who is connected: the plain shape is not counted
  bool bridge_events_ = false;    // the exchange is 12 or later (it sent a "BridgeEnter")
  RecordTable<Channel> channels_;
  RecordTable<Bridge> bridges_;
  LocalPairs pairs_;
  Conversations conversations_;
  // Channels the current event hung up.
  std::vector<Channel*> gone_;
  std::size_t answered_plain_ = 0;  // answered channels of the plain shape
  ConferenceRooms rooms_;
  // The clone of the masquerade under way (its first "Rename", to "<name><MASQ>"), whose name
  // the next rename gives to the channel that takes its party.
  std::string masq_clone_, masq_name_;
  // Parked calls taken back on 1.4 to 11, by channel names, until the link that joins them.
  struct Unparked {
    std::string parkee, retriever;
  };
  static constexpr std::size_t kMaxUnparked = 16;
  std::vector<Unparked> unparked_;
  std::size_t participants_ = 0;
  bool listing_ = false;             // between Resume and the end of the listing
  std::uint64_t listings_ = 0;       // Resume calls so far
  std::uint64_t listed_before_ = 0;  // channels older than this were known before Resume
  std::uint64_t lost_ = 0;           // conference participations that ended unseen
};

}  // namespace calls
