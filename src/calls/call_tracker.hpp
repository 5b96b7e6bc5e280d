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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ami/message.hpp"
#include "base/clock.hpp"

namespace calls {

// One completed call.
struct Call {
  std::string ext;          // caller number; never empty
  base::WallTime start{};   // when the two parties were connected, by the wall clock
  base::Nanos duration{0};  // from start to the end of the conversation, by the steady clock
  std::string dest;         // the other party; may be empty

  friend bool operator==(const Call&, const Call&) = default;
};

// A conversation going on, as it is kept across a restart of the program: its start, its
// parties' numbers, and its chain of channels, by which the exchange's listing finds it again.
struct LiveCall {
  struct Channel {
    std::string id;      // its unique id
    std::string number;  // the latest known caller number; may be empty
    std::string device;  // the device its name gives ("201" for "SIP/201-0001"); may be empty
    bool local = false;  // a half of a Local channel
    bool numbered_device = false;  // its device is a phone's number
    // The bridge it shares with the next channel of the chain, at even positions; a channel at
    // an odd position is a Local half, and the next one is its other half.
    std::string bridge;

    friend bool operator==(const Channel&, const Channel&) = default;
  };
  base::WallTime start{};
  std::string caller, other;
  std::vector<Channel> path;  // from one party to the other

  friend bool operator==(const LiveCall&, const LiveCall&) = default;
};

class CallTracker {
 public:
  // Each event is timed by its `received` stamp (when its bytes arrived); an event without one
  // by `clocks`, read at most once per event. A call's start is the wall-clock reading of the
  // event that connected its parties, its duration the steady-clock time from that event to
  // the one that ended it: a setting of the system's clock during a call changes nothing.
  explicit CallTracker(base::Clocks clocks = {});
  ~CallTracker();
  CallTracker(const CallTracker&) = delete;
  CallTracker& operator=(const CallTracker&) = delete;

  // Handles one event message and appends the calls it completes to `done`. Messages that are
  // not followed events are ignored (only value and params are read).
  void Handle(const ami::Message& msg, std::vector<Call>& done);
  // The same, for an event that happened `at` (its stamp is not read); when `at` is unknown, the
  // tracker's clocks tell, read when first needed.
  void Handle(const ami::Message& msg, const base::Instant& at, std::vector<Call>& done);

  // The feed has ended: a conversation that was waiting for the next event to complete is
  // completed now. Conversations still going on stay.
  void Finish(std::vector<Call>& done);

  // A new connection to the same exchange follows: the events of the time between were not
  // seen. The next events should include a listing of the channels still up ("Status" events
  // up to "StatusComplete", the answer to "Action: Status"): conversations between channels
  // it names go on and are recorded at their real end; those whose channels it does not name
  // ended unseen and are counted in CallsLost, never recorded with a guessed duration.
  void Resume();

  // Conversations going on, to be kept across a restart (see Restore), and a count that moves
  // whenever they change (one starts, ends, or runs through other channels).
  std::vector<LiveCall> LiveCalls() const;
  std::uint64_t LiveChanges() const;
  // Takes up the conversations an earlier run of the program kept, on a new tracker before
  // Resume: the listing that follows says which go on (recorded at their real end, from their
  // real start) and which ended meanwhile (lost). The time since each started is reckoned by
  // the wall clock, the only clock that spans a restart; from here on the steady clock's.
  void Restore(const std::vector<LiveCall>& calls);

  // Conversations going on (or completed and waiting for the next event), for the status.
  std::size_t CallsInProgress() const;
  // Conversations (and conference participations) that ended while the tracker was not fed.
  std::uint64_t CallsLost() const;
  // Channels known, for tests and benchmarks.
  std::size_t Channels() const;

 private:
  // The state and the rules (tracker_impl.hpp), one family of events to a source file.
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace calls
