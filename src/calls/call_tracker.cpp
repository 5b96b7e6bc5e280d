#include "calls/call_tracker.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "calls/tracker_impl.hpp"

namespace calls {

using ami::Message;

namespace {

// Event names as the parser gives them (canonical form).
constexpr char kNewchannel[] = "Newchannel";
constexpr char kNewstate[] = "Newstate";
constexpr char kNewcallerid[] = "Newcallerid";
constexpr char kLink[] = "Link";
constexpr char kUnlink[] = "Unlink";
constexpr char kBridge[] = "Bridge";
constexpr char kBridgeEnter[] = "Bridgeenter";
constexpr char kBridgeLeave[] = "Bridgeleave";
constexpr char kDial[] = "Dial";
constexpr char kDialBegin[] = "Dialbegin";
constexpr char kDialEnd[] = "Dialend";
constexpr char kHangup[] = "Hangup";
constexpr char kConfbridgeJoin[] = "Confbridgejoin";
constexpr char kConfbridgeLeave[] = "Confbridgeleave";
constexpr char kStatus[] = "Status";
constexpr char kStatusComplete[] = "Statuscomplete";
constexpr char kRename[] = "Rename";
constexpr char kUnparkedCall[] = "Unparkedcall";
constexpr char kJoin[] = "Join";

// True when `name`, whose length the caller has matched with that of `followed`, is
// `followed`. The length is a constant, so this is a word comparison or two, not a call.
template <std::size_t N>
bool Is(std::string_view name, const char (&followed)[N]) {
  return std::memcmp(name.data(), followed, N - 1) == 0;
}

}  // namespace

// Most events an exchange sends are none of these: a look at the length spares them (and the
// followed ones) comparisons with every name. Inline (and forced so) in Handle, its one
// caller, which runs it for every event.
[[gnu::always_inline]] inline CallTracker::Impl::Event CallTracker::Impl::Classify(
    std::string_view name) {
  auto is = [name](const auto& followed) { return Is(name, followed); };
  switch (name.size()) {
    case 4:
      return is(kLink)   ? Event::kLink
             : is(kDial) ? Event::kDial
             : is(kJoin) ? Event::kJoin
                         : Event::kOther;
    case 6:
      return is(kHangup)   ? Event::kHangup
             : is(kUnlink) ? Event::kUnlink
             : is(kBridge) ? Event::kBridge
             : is(kStatus) ? Event::kStatus
             : is(kRename) ? Event::kRename
                           : Event::kOther;
    case 7:
      return is(kDialEnd) ? Event::kDialEnd : Event::kOther;
    case 8:
      return is(kNewstate) ? Event::kNewstate : Event::kOther;
    case 9:
      return is(kDialBegin) ? Event::kDialBegin : Event::kOther;
    case 10:
      return is(kNewchannel) ? Event::kNewchannel : Event::kOther;
    case 11:
      return is(kNewcallerid)   ? Event::kNewcallerid
             : is(kBridgeEnter) ? Event::kBridgeEnter
             : is(kBridgeLeave) ? Event::kBridgeLeave
                                : Event::kOther;
    case 12:
      return is(kUnparkedCall) ? Event::kUnparkedCall : Event::kOther;
    case 14:
      return is(kConfbridgeJoin)   ? Event::kConfbridgeJoin
             : is(kStatusComplete) ? Event::kStatusComplete
                                   : Event::kOther;
    case 15:
      return is(kConfbridgeLeave) ? Event::kConfbridgeLeave : Event::kOther;
    default:
      return Event::kOther;
  }
}

CallTracker::CallTracker(base::Clocks clocks) : impl_(std::make_unique<Impl>(std::move(clocks))) {}

CallTracker::~CallTracker() = default;

void CallTracker::Handle(const Message& msg, std::vector<Call>& done) {
  impl_->Handle(msg, msg.received, done);
}

void CallTracker::Handle(const Message& msg, const base::Instant& at, std::vector<Call>& done) {
  impl_->Handle(msg, at, done);
}

void CallTracker::Finish(std::vector<Call>& done) { impl_->Finish(done); }

void CallTracker::Resume() { impl_->Resume(); }

std::vector<LiveCall> CallTracker::LiveCalls() const { return impl_->LiveCalls(); }

std::uint64_t CallTracker::LiveChanges() const { return impl_->LiveChanges(); }

void CallTracker::Restore(const std::vector<LiveCall>& calls) { impl_->Restore(calls); }

std::size_t CallTracker::CallsInProgress() const { return impl_->CallsInProgress(); }

std::uint64_t CallTracker::CallsLost() const { return impl_->CallsLost(); }

std::size_t CallTracker::Channels() const { return impl_->Channels(); }

CallTracker::Impl::Impl(base::Clocks clocks) : time_(std::move(clocks)), conversations_(time_) {}

std::size_t CallTracker::Impl::CallsInProgress() const {
  // Before any link, the answered channels of the plain shape include those in rooms.
  return conversations_.InProgress() + participants_ +
         (saw_bridges_ ? rooms_.Meeting() : answered_plain_);
}

void CallTracker::Impl::Handle(const Message& msg, const base::Instant& at,
                               std::vector<Call>& done) {
  Event event = Classify(msg.value);
  // From 12 on every bridge, dial and listing event carries the channel's number, and only
  // the plain shape (which 12 and later never send) is answered by "Newstate": the many
  // caller id updates and state changes of a call need not be read. A masquerade there keeps
  // a party's unique id with it, so renames tell nothing either.
  if (bridge_events_ &&
      (event == Event::kNewcallerid || event == Event::kNewstate || event == Event::kRename)) {
    event = Event::kOther;
  }
  // Two thirds of an exchange's events are followed by nobody here: unless an unlink waits for
  // the next event, they cost this look at their name and nothing more.
  if (event == Event::kOther && !conversations_.Ending()) return;
  time_.Begin(at);
  HandleFollowed(event, msg, done);
}

void CallTracker::Impl::HandleFollowed(Event event, const Message& msg, std::vector<Call>& done) {
  conversations_.BeginEvent();
  Settling settling = Settling::kNone;
  switch (event) {
    case Event::kOther:  // only completes what the previous event ended
      break;
    case Event::kNewchannel:
    case Event::kNewcallerid:
    case Event::kNewstate:
    case Event::kHangup:
      settling = OnChannelEvent(event, msg, done);
      break;
    case Event::kLink:
    case Event::kUnlink:
    case Event::kBridge:
    case Event::kBridgeEnter:
    case Event::kBridgeLeave:
      settling = OnBridgeEvent(event, msg, done);
      break;
    case Event::kDial:
    case Event::kDialBegin:
    case Event::kDialEnd:
      settling = OnDialEvent(event, msg);
      break;
    case Event::kRename:
    case Event::kUnparkedCall:
      settling = OnTransferEvent(event, msg);
      break;
    case Event::kConfbridgeJoin:
    case Event::kConfbridgeLeave:
    case Event::kJoin:
      settling = OnConferenceEvent(event, msg, done);
      break;
    case Event::kStatus:
    case Event::kStatusComplete:
      settling = OnListingEvent(event, msg, done);
      break;
  }
  if (settling != Settling::kNone) {
    conversations_.Settle(settling == Settling::kDeferred ? End::kDeferred : End::kNow, done);
  }
  for (Channel* ch : gone_) channels_.Remove(ch);
  gone_.clear();
  // Whatever this event did not continue of what the previous one ended is complete.
  conversations_.EndEvent(done);
}

}  // namespace calls
