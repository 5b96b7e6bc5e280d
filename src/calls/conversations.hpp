// Conversations: who is talking with whom, made from the chains of bridges between channels.
//
// A conversation is a chain of two-party bridges joined by the halves of Local channels, from
// one party to another. An end is a party when it is no Local half, or when its other half
// never joined a bridge, dials nobody and was dialled by nobody (the handset a Local phone is,
// or a phone behind a Local channel); a half still being dialled keeps the chain open, which
// makes a ring group, a queue or a FollowMe through Local channels one call instead of one per
// dial level.
//
// The tracker's event rules change channels and bridges; before changing a channel they Mark
// it, and once the event has been handled Settle walks the chains through the marked channels
// (each chain once): the conversation already on a chain goes on (its start kept, its parties
// taken again), a new whole chain starts one, and those whose chain broke end. A conversation
// ended by an unlink may be completed only with the next event (1.4 unlinks and links again
// one pair in the same moment at an answer), so each event is bracketed by BeginEvent and
// EndEvent.
//
// Part of the call tracker, for the tracker's own sources only; not thread-safe. The channels
// and bridges are the tracker's; a conversation points at the channels of its chain while it
// goes on, and they point back at it (Channel::conversation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "calls/call_tracker.hpp"
#include "calls/record_table.hpp"
#include "calls/tracker_records.hpp"

namespace calls {

struct Conversation {
  ConversationId id = 0;
  // The channels it runs through, one end to the other, while it goes on (they point back at
  // it); empty once it has ended.
  std::vector<Channel*> path;
  std::uint64_t ends[2] = {0, 0};  // the creation orders of its two end channels
  std::string caller, other;
  base::Instant start{};
  base::Instant end{};  // once it has ended
  // A transfer put another party in the place of one of its ends: it ends with this event,
  // even where its chain stays whole.
  bool replaced = false;

  // Makes a finished record a new conversation's; its strings and path keep their room.
  void Renew() {
    id = 0;
    replaced = false;
    path.clear();
    ends[0] = ends[1] = 0;
    caller.clear();
    other.clear();
    start = end = {};
  }
};

// A chain of two-party bridges joined by Local channels: chain[2k] and chain[2k+1] share a
// bridge; chain[2k+1] and chain[2k+2] are the halves of one Local channel.
struct Path {
  std::vector<const Channel*> chain;
  bool complete = false;  // both ends are parties
};

class Conversations {
 public:
  // How the conversations an event ends are completed.
  enum class End {
    kNow,       // completed with this event
    kDeferred,  // by the next event, unless it makes the same two ends whole again
    kLost,      // not at all: they ended unseen, and are counted
  };

  // `time` (the tracker's, which outlives this) is read when a conversation starts or ends.
  explicit Conversations(EventTime& time);
  ~Conversations();
  Conversations(const Conversations&) = delete;
  Conversations& operator=(const Conversations&) = delete;

  // Before each followed event: conversations the previous one ended by an unlink now wait
  // for this one, which may continue them.
  void BeginEvent() { awaiting_.swap(ending_); }
  // Notes that `ch` (may be null) is about to change: its conversation and its neighbours' are
  // looked at by the next Settle.
  void Mark(Channel* ch);
  // Brings conversations in line with the channels marked since the last Settle.
  void Settle(End end, std::vector<Call>& done);
  // A transfer put another party in the place of an end of `id` (0: none): it ends with the
  // next Settle.
  void Replace(ConversationId id);
  // After each followed event, once its gone channels are forgotten: what it did not continue
  // is complete, as of its unlink. Inline, as nothing waits after nearly every event.
  void EndEvent(std::vector<Call>& done) {
    if (!awaiting_.empty()) CompleteAwaiting(done);
  }
  // The feed has ended: what waits for the next event is complete now.
  void Finish(std::vector<Call>& done);

  // The conversations going on, as kept across a restart, and the count of their changes.
  std::vector<LiveCall> Live() const;
  std::uint64_t Changes() const { return changes_; }
  // Gives the conversation on `ch` (if any) the numbers it had before a restart.
  void Rename(const Channel& ch, const std::string& caller, const std::string& other);

  // True when a conversation waits for the next event, whatever it is.
  bool Ending() const { return !ending_.empty(); }
  // Going on, or completed and waiting for the next event.
  std::size_t InProgress() const { return going_on_.size() + ending_.size() + awaiting_.size(); }
  // Ended while the tracker was not fed (End::kLost).
  std::uint64_t Lost() const { return lost_; }

 private:
  // Follows the chain outward from `from` (through its other half), appending the channels
  // passed; true when its end is a party.
  static bool Walk(const Channel& from, std::vector<const Channel*>& outward);
  // The chain through the bridge of `ch`; false when it is in no two-party bridge.
  static bool PathThrough(const Channel& ch, Path& path);
  void Start(const Path& path);
  // Takes the chain again: its channels, its ends and who calls whom.
  void Update(Conversation& conv, const Path& path);
  void Attach(ConversationId id, const Path& path);
  void Detach(Conversation& conv);
  static void Complete(const Conversation& conv, std::vector<Call>& done);
  void CompleteAwaiting(std::vector<Call>& done);

  EventTime& time_;
  ConversationId next_id_ = 1;
  std::unordered_map<ConversationId, std::unique_ptr<Conversation>> going_on_;
  // Conversations an unlink ended, completed by the next event unless it continues them.
  std::vector<std::unique_ptr<Conversation>> ending_;
  // Those of the previous event, while the current one is handled.
  std::vector<std::unique_ptr<Conversation>> awaiting_;
  SpareRecords<Conversation> spare_;
  // Channels marked since the last Settle, and the conversations they were on.
  std::vector<Channel*> marked_;
  std::vector<ConversationId> touched_;
  std::uint64_t settles_ = 0;
  // Scratch of Settle, kept to spare allocations.
  Path path_;
  std::vector<ConversationId> kept_;
  std::uint64_t lost_ = 0;
  std::uint64_t changes_ = 0;  // starts, ends and changes of chain
};

}  // namespace calls
