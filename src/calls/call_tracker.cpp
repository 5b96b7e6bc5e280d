#include "calls/call_tracker.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace calls {

using ami::Message;
using ami::MessagePtr;

namespace {

// Event names and keys as the parser gives them (canonical form).
constexpr std::string_view kNewchannel = "Newchannel";
constexpr std::string_view kNewstate = "Newstate";
constexpr std::string_view kUnlink = "Unlink";
constexpr std::string_view kBridge = "Bridge";
constexpr std::string_view kDialEnd = "Dialend";
constexpr std::string_view kBridgeLeave = "Bridgeleave";
constexpr std::string_view kHangup = "Hangup";

constexpr std::string_view kUnknownNumber = "<unknown>";

// True when `state`, in lower case, is "up".
bool IsUp(std::string_view state) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  return state.size() == 2 && lower(state[0]) == 'u' && lower(state[1]) == 'p';
}

// A number that names somebody: neither empty nor the exchange's "<unknown>".
bool Known(std::string_view number) { return !number.empty() && number != kUnknownNumber; }

}  // namespace

CallTracker::CallTracker(base::WallClock clock)
    : clock_(clock ? std::move(clock) : base::SystemClock()) {}

std::optional<Call> CallTracker::Handle(const Message& msg) {
  const std::string_view event = msg.value;
  if (event == kNewchannel) {
    OnNewchannel(msg);
  } else if (event == kNewstate) {
    OnNewstate(msg);
  } else if (event == kUnlink) {
    return OnUnlink(msg);
  } else if (event == kBridge) {
    // Asterisk 10 and 11 report the end of a bridge this way, with the fields of "Unlink".
    if (msg.Param("Bridgestate") == kUnlink) return OnUnlink(msg);
  } else if (event == kDialEnd) {
    OnDialEnd(msg);
  } else if (event == kBridgeLeave || event == kHangup) {
    return OnChannelGone(msg);
  }
  return std::nullopt;
}

void CallTracker::OnNewchannel(const Message& msg) {
  std::string_view number = msg.Param("Calleridnum");
  if (number.empty()) number = msg.Param("Callerid");
  if (number.empty()) return;
  const std::string_view unique_id = msg.Param("Uniqueid");
  if (unique_id.empty()) return;

  auto [it, added] = numbers_.try_emplace(std::string(number));
  NumberNode& node = *it;
  if (!added) {
    // A call in progress on the number's previous channel is dropped, also when the channel
    // is announced again.
    calls_.erase(node.second.unique_id);
    if (node.second.unique_id == unique_id) return;
    RemoveHolder(node);
  }
  node.second.unique_id = std::string(unique_id);
  std::vector<NumberNode*>& holders = holders_[node.second.unique_id];
  node.second.slot = holders.size();
  holders.push_back(&node);
}

void CallTracker::RemoveHolder(NumberNode& node) {
  auto h = holders_.find(node.second.unique_id);
  if (h == holders_.end()) return;
  std::vector<NumberNode*>& holders = h->second;
  const std::size_t slot = node.second.slot;
  holders[slot] = holders.back();
  holders[slot]->second.slot = slot;
  holders.pop_back();
  if (holders.empty()) holders_.erase(h);
}

void CallTracker::OnNewstate(const Message& msg) {
  if (msg.Param("Channelstate") != "6" && !IsUp(msg.Param("State"))) return;
  const std::string_view unique_id = msg.Param("Uniqueid");
  if (unique_id.empty()) return;
  auto h = holders_.find(unique_id);
  if (h == holders_.end()) return;
  // Any number that holds the channel may be taken; this is the one added to it first among
  // those still holding it.
  const std::string& number = h->second.front()->first;
  // A repeated answer restarts the call.
  calls_.insert_or_assign(h->first, Call{number, clock_(), base::Nanos{0}, {}});
}

std::optional<Call> CallTracker::OnUnlink(const Message& msg) {
  // Only the first channel of the pair is looked up.
  auto it = calls_.find(msg.Param("Uniqueid1"));
  if (it == calls_.end()) return std::nullopt;
  Call call = std::move(it->second);
  calls_.erase(it);
  // The number table keeps its entry: a later answer on the channel starts a new call.
  call.duration = clock_() - call.start;
  call.dest = std::string(msg.Param("Callerid2"));
  return call;
}

void CallTracker::OnDialEnd(const Message& msg) {
  if (msg.Param("Dialstatus") != "ANSWER") return;
  const std::string_view dialling = msg.Param("Uniqueid");
  const std::string_view answered = msg.Param("Destuniqueid");
  // A call originated from the console or by an action has a first leg without a dialling
  // channel; it is not a call between two parties.
  if (dialling.empty() || answered.empty()) return;
  const std::string_view ext = msg.Param("Calleridnum");
  if (ext.empty()) return;

  std::string_view dest = msg.Param("Connectedlinenum");
  if (!Known(dest)) dest = msg.Param("Destcalleridnum");
  if (!Known(dest)) dest = {};

  // A later answer naming either channel replaces whatever call held it.
  ForgetDialled(dialling);
  ForgetDialled(answered);
  auto held = std::make_shared<DialledCall>(
      DialledCall{Call{std::string(ext), clock_(), base::Nanos{0}, std::string(dest)},
                  {std::string(dialling), std::string(answered)}});
  dialled_.insert_or_assign(held->ids[0], held);
  dialled_.insert_or_assign(held->ids[1], held);
  ++dialled_calls_;
}

std::optional<Call> CallTracker::OnChannelGone(const Message& msg) {
  std::shared_ptr<DialledCall> held = ForgetDialled(msg.Param("Uniqueid"));
  if (!held) return std::nullopt;
  Call call = std::move(held->call);
  call.duration = clock_() - call.start;
  return call;
}

std::shared_ptr<CallTracker::DialledCall> CallTracker::ForgetDialled(std::string_view id) {
  if (id.empty()) return nullptr;
  auto it = dialled_.find(id);
  if (it == dialled_.end()) return nullptr;
  std::shared_ptr<DialledCall> held = std::move(it->second);
  dialled_.erase(it);
  // The other channel (the same one when a call named one channel twice).
  for (const std::string& other : held->ids) dialled_.erase(other);
  --dialled_calls_;
  return held;
}

bool CallStage::operator()(MessagePtr msg) {
  if (output_->Closed()) return false;
  if (!msg) return true;
  std::optional<Call> call = tracker_.Handle(*msg);
  if (!call) return true;
  if (on_call_) {
    on_call_(std::move(*call));
    return true;
  }
  // Waits while the output is full; fails only once the output is closed.
  return output_->Send(std::move(*call));
}

base::Stage<Call> MonitorCalls(base::ChanPtr<MessagePtr> input, base::WallClock clock) {
  base::ChanPtr<Call> output = base::MakeChan<Call>(kCallsCapacity);
  return base::StartStage(input, output, [input, output, clock = std::move(clock)]() mutable {
    CallStage stage(output, std::move(clock));
    for (;;) {
      // Watching the output for its close ends the task even while no event comes.
      auto next = base::Select<MessagePtr, MessagePtr>(*input, nullptr, std::nullopt, output.get());
      if (next.ready != base::Ready::kFirst || !next.first) return;  // output or input closed
      if (!stage(std::move(*next.first))) return;
    }
  });
}

}  // namespace calls
