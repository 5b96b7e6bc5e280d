// The call tracker: turns channel events into completed calls.
//
// CallTracker is the tracker's state (number table, call table, and the calls of the
// DialEnd/BridgeLeave/Hangup shape) as a plain object: one task owns it; it is not
// thread-safe. CallStage hands one message at a time through a tracker and its completed calls
// on; MonitorCalls runs one on a task of its own between two queues.
//
// Three generations of the manager interface end a call differently, and every one of them
// gives exactly one completed call per answered call:
//  - 1.4 to 1.8: "Newchannel" (number -> channel), an answering "Newstate" (the call starts)
//    and "Unlink" naming the channel first (the call ends, "Callerid2" is the other party);
//  - 10 and 11: as above, but the end is a "Bridge" whose "Bridgestate" is "Unlink";
//  - 12 and later: a "DialEnd" with "Dialstatus" "ANSWER" naming the dialling and the answered
//    channel starts a call, and the first "BridgeLeave" or "Hangup" of either channel ends it.
// An exchange sends either the old shapes or the new ones, so the two never meet in one call.
//
// Every event costs O(1) on average, however many numbers the tracker has seen.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ami/message.hpp"
#include "base/clock.hpp"
#include "base/stage.hpp"

namespace calls {

// One completed call.
struct Call {
  std::string ext;          // caller number; never empty
  base::WallTime start{};   // when the answer was handled
  base::Nanos duration{0};  // wall-clock time from start to the end of the call
  std::string dest;         // the other party; may be empty

  friend bool operator==(const Call&, const Call&) = default;
};

inline constexpr std::size_t kCallsCapacity = 10;

class CallTracker {
 public:
  // `clock` is read once when a call starts and once when it ends.
  explicit CallTracker(base::WallClock clock = base::SystemClock());
  CallTracker(const CallTracker&) = delete;
  CallTracker& operator=(const CallTracker&) = delete;

  // Handles one event message; returns the call it completes, if any. Any message that is not
  // one of the followed events is ignored (only value and params are read).
  std::optional<Call> Handle(const ami::Message& msg);

  // Sizes of the tables, for tests and benchmarks.
  std::size_t Numbers() const { return numbers_.size(); }
  std::size_t CallsInProgress() const { return calls_.size() + dialled_calls_; }

 private:
  struct NumberEntry;
  using NumberNode = std::pair<const std::string, NumberEntry>;
  // Hashing that lets the tables be searched with a string_view from a message.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
  // The latest channel of a number, and where the number sits among that channel's holders.
  struct NumberEntry {
    std::string unique_id;
    std::size_t slot = 0;  // index in holders_[unique_id]
  };
  // A call of the DialEnd shape, held under both of its channels.
  struct DialledCall {
    Call call;
    std::string ids[2];
  };

  void OnNewchannel(const ami::Message& msg);
  void OnNewstate(const ami::Message& msg);
  std::optional<Call> OnUnlink(const ami::Message& msg);
  void OnDialEnd(const ami::Message& msg);
  std::optional<Call> OnChannelGone(const ami::Message& msg);

  void RemoveHolder(NumberNode& node);
  // Forgets the DialEnd call held under `id`, if any, under both its ids.
  std::shared_ptr<DialledCall> ForgetDialled(std::string_view id);

  base::WallClock clock_;
  // number table: caller number -> its latest channel. Never shrinks.
  TextMap<NumberEntry> numbers_;
  // reverse index: channel -> the numbers whose latest channel it is (never empty vectors).
  // The nodes of numbers_ stay put, so the pointers stay valid.
  TextMap<std::vector<NumberNode*>> holders_;
  // call table: channel -> the call in progress on it. Every key is held by some number.
  TextMap<Call> calls_;
  // DialEnd calls: each channel of a call -> the call (one shared object per call).
  TextMap<std::shared_ptr<DialledCall>> dialled_;
  std::size_t dialled_calls_ = 0;
};

// The tracker stage's work for one message, on whichever task runs the stage: the message goes
// through the tracker, and the call it completes, if any, goes to `on_call` when one is given,
// otherwise onto `output` (waiting while the output is full). The one step of MonitorCalls and
// of the service's keep-alive task.
class CallStage {
 public:
  CallStage(base::ChanPtr<Call> output, base::WallClock clock,
            std::function<void(Call&&)> on_call = {})
      : output_(std::move(output)), tracker_(std::move(clock)), on_call_(std::move(on_call)) {}

  // Handles one message (a null one is skipped). Returns false once the output is closed: its
  // consumer has gone, and the stage ends.
  bool operator()(ami::MessagePtr msg);

  const CallTracker& Tracker() const { return tracker_; }

 private:
  base::ChanPtr<Call> output_;
  CallTracker tracker_;
  std::function<void(Call&&)> on_call_;
};

// Starts the tracker task over input; its output (capacity 10) carries every completed call
// and is closed after the input closes. `clock` gives start and duration. When the output's
// consumer closes the output, the task ends as well and closes its input, so the stage before
// it is released.
base::Stage<Call> MonitorCalls(base::ChanPtr<ami::MessagePtr> input,
                               base::WallClock clock = base::SystemClock());

}  // namespace calls
