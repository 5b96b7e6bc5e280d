// The call tracker: turns channel events into completed calls.
//
// A completed call stands for one conversation: a stretch of time in which two parties (phones
// or outside numbers) were connected. The exchange's own helpers in between (the two halves of
// a Local channel, ring groups, queues, FollowMe) are looked through, never recorded. The
// tracker follows channels and who is connected with whom, never numbers, so two channels with
// one number (call waiting, a shared line) are two channels.
//
// What it reads, in every generation of the manager interface from 1.4 to 22:
//  - channels: "Newchannel", numbers from "Newcallerid"/"NewCallerid" and the channel
//    snapshots of later events, "Hangup" (the channel is forgotten);
//  - who is connected with whom: "Link"/"Unlink" (1.4, 1.8), "Bridge" with "Bridgestate"
//    Link/Unlink (1.6 to 11), "BridgeEnter"/"BridgeLeave" (12 and later, basic bridges);
//  - who called whom: "Dial" (1.4 to 11), "DialBegin"/"DialEnd" (12 and later); a pickup is a
//    "DialEnd" ANSWER naming the channel that picked up;
//  - the halves of a Local channel: their names ("Local/x@ctx-0001;1" and ";2", ",1"/",2" on
//    1.4);
//  - conferences: "ConfbridgeJoin" and "ConfbridgeLeave": one call per participant, to the
//    number dialled; where the conference application tells nothing (1.8's ConfBridge), the
//    callers the exchange answered itself that are at one extension at the same time, from
//    their answer ("Newstate" Up) to their "Hangup" (see ConferenceRooms);
//  - transfers and parking before 12: "Rename" (a masquerade: a channel takes another
//    channel's party, often its place in a bridge, with no new link), "UnParkedCall" (the link
//    that follows joins the parked call with whoever took it; 12 and later name both), and a
//    queue's "Join" (a caller the exchange answered to wait in a queue).
//
// A conversation starts when a chain of two-party bridges (joined by Local halves) connects
// two parties, and ends when any link of the chain breaks, or when a transfer puts another
// party in the place of one of its ends (the conversation the transfer forms starts then). The
// caller is the party that took its place by a transfer; else the side that dialled the other
// across the chain (whoever took a parked call counts as having dialled it); else the side
// that was not dialled; else the side whose channel is older. Each side's number is that of its
// outermost bridged channel. The other party's is the phone's own: the number its channel was
// made with, or, for a channel made without one (1.4 gives a dialled channel the number
// dialled, a group's or a feature code's, instead), the device in its name when that is a
// number. The caller's is what the exchange showed for it when it was linked (the dial plan
// may have set it since its channel was made), unless its party answered a dial.
//
// Asterisk 1.4 unlinks and links again a bridge through a Local channel in the same moment at
// the answer; a conversation ended by an unlink therefore completes with the next event, unless
// that event connects the same two parties again, which continues it.
//
// The plainest feed still gives its call: a "Newchannel" with the number, an answering
// "Newstate" and an "Unlink" naming that channel first, with no link seen for it, give a call
// from the answer to the unlink, the other party being the unlink's "Callerid2".
//
// CallTracker is a plain object that one task owns; it is not thread-safe. Every event costs
// O(1) on average; the tracker holds only what concerns channels alive, and nothing once every
// channel has hung up but a few dozen empty records (of channels, bridges and conversations)
// kept for the next ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ami/message.hpp"
#include "base/clock.hpp"
#include "calls/conference_rooms.hpp"
#include "calls/record_table.hpp"

namespace calls {

// One completed call.
struct Call {
  std::string ext;          // caller number; never empty
  base::WallTime start{};   // when the two parties were connected
  base::Nanos duration{0};  // wall-clock time from start to the end of the conversation
  std::string dest;         // the other party; may be empty

  friend bool operator==(const Call&, const Call&) = default;
};

class CallTracker {
 public:
  // `clock` is read once for each event that starts or ends a conversation.
  explicit CallTracker(base::WallClock clock = base::SystemClock());
  ~CallTracker();
  CallTracker(const CallTracker&) = delete;
  CallTracker& operator=(const CallTracker&) = delete;

  // Handles one event message and appends the calls it completes to `done`. Messages that are
  // not followed events are ignored (only value and params are read).
  void Handle(const ami::Message& msg, std::vector<Call>& done);

  // The feed has ended: a conversation that was waiting for the next event to complete is
  // completed now. Conversations still going on stay.
  void Finish(std::vector<Call>& done);

  // A new connection to the same exchange follows: the events of the time between were not
  // seen. The next events should include a listing of the channels still up ("Status" events
  // up to "StatusComplete", the answer to "Action: Status"): conversations between channels
  // it names go on and are recorded at their real end; those whose channels it does not name
  // ended unseen and are counted in CallsLost, never recorded with a guessed duration.
  void Resume();

  // Conversations going on (or completed and waiting for the next event), for the status.
  std::size_t CallsInProgress() const;
  // Conversations (and conference participations) that ended while the tracker was not fed.
  std::uint64_t CallsLost() const { return lost_; }
  // Channels known, for tests and benchmarks.
  std::size_t Channels() const;

 private:
  struct ChannelFacts;
  struct Channel;
  struct Bridge;
  struct Conversation;
  struct Path;
  using ConversationId = std::uint64_t;
  using WaitingHalves = std::array<Channel*, 2>;  // the ;1 and ;2 halves of one name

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
  // Pairs a new Local half (`half` 1 or 2 of the Local channel named `base`) with its other
  // half when that is known, else leaves it waiting for it.
  void PairByName(Channel& ch, int half, std::string_view base);
  // Takes a half out of the waiting ones.
  void StopWaiting(Channel& ch);
  void SetNumber(Channel& ch, std::string_view number);

  enum class Event : std::uint8_t;
  static Event Classify(std::string_view name);
  void HandleFollowed(Event event, const ami::Message& msg, std::vector<Call>& done);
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
  // Notes that `ch` is about to change: its conversation and its neighbours' are checked once
  // the event has been handled.
  void Mark(Channel* ch);
  // Brings conversations in line with the channels marked during one event.
  enum class End { kNow, kDeferred, kLost };  // how a conversation that ended is completed
  void Settle(End end, std::vector<Call>& done);
  // Forgets the channels known before Resume that the listing did not name.
  void EndListing();
  // Follows the chain outward from `from` (through its other half), appending the channels
  // passed; true when its end is a party.
  bool Walk(const Channel& from, std::vector<const Channel*>& outward) const;
  bool PathThrough(const Channel& ch, Path& path) const;
  void Start(const Path& path);
  void Update(Conversation& conv, const Path& path);
  void Attach(ConversationId id, const Path& path);
  void Detach(Conversation& conv);
  void Complete(const Conversation& conv, base::WallTime end, std::vector<Call>& done);
  // Keeps a finished conversation's record for the next one.
  void Forget(std::unique_ptr<Conversation> conv);
  // A conversation's parties' numbers (see the top of this file).
  static std::string CallerNumber(const Channel& ch);
  static std::string PartyNumber(const Channel& ch);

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
  ConversationId next_conversation_ = 1;
  bool saw_bridges_ = false;    // the feed tells who is connected: the plain shape is not counted
  bool bridge_events_ = false;  // the exchange is 12 or later (it sent a "BridgeEnter")
  // Channels and bridges stay put while they are known, so they point at each other.
  std::unique_ptr<RecordTable<Channel>> channels_;
  std::unique_ptr<RecordTable<Bridge>> bridges_;
  // Local halves paired by name. An exchange makes a Local channel's two halves one after the
  // other, so the half made last waits for its other half here; when the next half made is
  // not that, the waiting one moves to the map, keyed by its name without the half suffix.
  struct LastHalf {
    Channel* ch = nullptr;  // null once paired or hung up
    int half = 0;           // 1 or 2
    std::string base;       // the name without ";1"/";2" (",1"/",2" on 1.4)
  };
  LastHalf last_half_;
  TextMap<WaitingHalves> waiting_halves_;
  std::unordered_map<ConversationId, std::unique_ptr<Conversation>> conversations_;
  // Conversations an unlink ended, completed by the next event unless it continues them.
  std::vector<std::unique_ptr<Conversation>> ending_;
  // Those of the previous event, while the current one is handled.
  std::vector<std::unique_ptr<Conversation>> awaiting_;
  // Records of finished conversations, kept with the room of their strings and paths.
  SpareRecords<Conversation> spare_conversations_;
  // Channels marked during the current event, and those it hung up.
  std::vector<Channel*> marked_;
  std::vector<Channel*> gone_;
  std::uint64_t settles_ = 0;
  std::vector<ConversationId> touched_;
  // Scratch of Settle, kept to spare allocations.
  std::unique_ptr<Path> path_;
  std::vector<ConversationId> kept_;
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
  std::uint64_t lost_ = 0;
};

}  // namespace calls
