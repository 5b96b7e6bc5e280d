// The call tracker: event sequences of every exchange generation and the calls they give,
// and the tracker task between its two queues.
#include "calls/call_tracker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/call_stage.hpp"

namespace calls {

using ami::Message;
using ami::MessagePtr;
using support::kCallsCapacity;
using support::MonitorCalls;

// Calls in failure messages: ext, start and duration in ns, dest.
void PrintTo(const Call& c, std::ostream* os) {
  *os << "{" << c.ext << ", " << c.start.time_since_epoch().count() << ", " << c.duration.count()
      << ", " << c.dest << "}";
}

namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// An event as the parser gives it: canonical event name and keys.
MessagePtr Ev(std::string value,
              std::initializer_list<std::pair<std::string, std::string>> params = {}) {
  auto msg = std::make_shared<Message>();
  msg->type = "Event";
  msg->value = std::move(value);
  msg->params.emplace();
  for (const auto& [key, val] : params) msg->params->Set(key, val);
  return msg;
}

// The events of the three generations, with the fields the tracker reads.
MessagePtr NewChannel(std::string number, std::string id) {
  return Ev("Newchannel", {{"Calleridnum", std::move(number)}, {"Uniqueid", std::move(id)}});
}
MessagePtr Answered(std::string id) {
  return Ev("Newstate", {{"Channelstate", "6"}, {"State", "Up"}, {"Uniqueid", std::move(id)}});
}
MessagePtr Unlink(std::string id1, std::string dest, std::string id2 = "Z") {
  return Ev("Unlink", {{"Uniqueid1", std::move(id1)},
                       {"Uniqueid2", std::move(id2)},
                       {"Callerid1", "100"},
                       {"Callerid2", std::move(dest)}});
}
MessagePtr BridgeUnlink(std::string id1, std::string dest) {
  return Ev("Bridge", {{"Bridgestate", "Unlink"},
                       {"Uniqueid1", std::move(id1)},
                       {"Uniqueid2", "Z"},
                       {"Callerid2", std::move(dest)}});
}
// Asterisk 1.4 to 11: two channels linked and unlinked.
MessagePtr Link(std::string id1, std::string id2) {
  return Ev("Link", {{"Uniqueid1", std::move(id1)}, {"Uniqueid2", std::move(id2)}});
}
MessagePtr UnlinkPair(std::string id1, std::string id2) {
  return Ev("Unlink", {{"Uniqueid1", std::move(id1)}, {"Uniqueid2", std::move(id2)}});
}
// A channel with its name (a Local half: "Local/x@ctx-1;1" or ";2") and number.
MessagePtr Chan(std::string id, std::string name, std::string number = "<unknown>") {
  return Ev("Newchannel", {{"Uniqueid", std::move(id)},
                           {"Channel", std::move(name)},
                           {"Calleridnum", std::move(number)}});
}
// Asterisk 12 and later.
MessagePtr DialBegin(std::string dialler, std::string dest) {
  return Ev("Dialbegin", {{"Uniqueid", std::move(dialler)}, {"Destuniqueid", std::move(dest)}});
}
MessagePtr DialEnd(std::string dialler, std::string dest, std::string status = "ANSWER") {
  return Ev("Dialend", {{"Uniqueid", std::move(dialler)},
                        {"Destuniqueid", std::move(dest)},
                        {"Dialstatus", std::move(status)}});
}
MessagePtr Enter(std::string id, std::string bridge, std::string type = "basic") {
  return Ev("Bridgeenter", {{"Uniqueid", std::move(id)},
                            {"Bridgeuniqueid", std::move(bridge)},
                            {"Bridgetype", std::move(type)}});
}
MessagePtr Hangup(std::string id) { return Ev("Hangup", {{"Uniqueid", std::move(id)}}); }
MessagePtr BridgeLeave(std::string id) { return Ev("Bridgeleave", {{"Uniqueid", std::move(id)}}); }

const base::WallTime kT0 = base::WallTime(1'797'452'719s);

// A wall clock the test sets; readable from the tracker task.
class FakeClock {
 public:
  void Set(base::WallTime t) { now_.store(t.time_since_epoch().count()); }
  base::WallClock Clock() {
    return [this] { return base::WallTime(base::Nanos(now_.load())); };
  }

 private:
  std::atomic<base::Nanos::rep> now_{kT0.time_since_epoch().count()};
};

// An expected call: the events that answered and ended it, by their index in the sequence.
// Event i is handled at kT0 + i seconds.
struct Want {
  std::string ext;
  int answered_at;
  int ended_at;
  std::string dest;
};

Call ToCall(const Want& w) {
  return Call{w.ext, kT0 + std::chrono::seconds(w.answered_at),
              std::chrono::seconds(w.ended_at - w.answered_at), w.dest};
}

struct Case {
  std::string name;
  std::vector<MessagePtr> events;
  std::vector<Want> want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The calls of a whole feed, its end included; every channel and call is gone afterwards
// when the feed hangs up what it answered.
std::vector<Call> Track(const std::vector<MessagePtr>& events) {
  FakeClock clock;
  CallTracker tracker(clock.Clock());
  std::vector<Call> calls;
  for (std::size_t i = 0; i < events.size(); ++i) {
    clock.Set(kT0 + std::chrono::seconds(i));
    tracker.Handle(*events[i], calls);
  }
  tracker.Finish(calls);
  return calls;
}

class CallTrackerTable : public ::testing::TestWithParam<Case> {};

TEST_P(CallTrackerTable, EmitsExactlyTheseCalls) {
  std::vector<Call> want;
  for (const Want& w : GetParam().want) want.push_back(ToCall(w));
  EXPECT_THAT(Track(GetParam().events), ElementsAreArray(want));
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Asterisk 1.4 to 1.8: Newchannel, Newstate, Unlink.
INSTANTIATE_TEST_SUITE_P(
    Unlink, CallTrackerTable,
    ::testing::Values(
        Case{"AnsweredThenUnlinked",
             {NewChannel("100", "A"), Answered("A"), Unlink("A", "200")},
             {{"100", 1, 2, "200"}}},
        Case{"StateUpWithoutChannelstate",
             {NewChannel("100", "A"), Ev("Newstate", {{"State", "Up"}, {"Uniqueid", "A"}}),
              Unlink("A", "200")},
             {{"100", 1, 2, "200"}}},
        Case{"StateUpperCaseUp",
             {NewChannel("100", "A"), Ev("Newstate", {{"State", "UP"}, {"Uniqueid", "A"}}),
              Unlink("A", "200")},
             {{"100", 1, 2, "200"}}},
        Case{"ChannelstateOtherButStateUp",
             {NewChannel("100", "A"),
              Ev("Newstate", {{"Channelstate", "4"}, {"State", "Up"}, {"Uniqueid", "A"}}),
              Unlink("A", "200")},
             {{"100", 1, 2, "200"}}},
        Case{"Channelstate6WhateverState",
             {NewChannel("100", "A"),
              Ev("Newstate", {{"Channelstate", "6"}, {"State", "Ringing"}, {"Uniqueid", "A"}}),
              Unlink("A", "200")},
             {{"100", 1, 2, "200"}}},
        Case{"NotAnswered",
             {NewChannel("100", "A"),
              Ev("Newstate", {{"Channelstate", "5"}, {"State", "Ringing"}, {"Uniqueid", "A"}}),
              Ev("Newstate", {{"Channelstate", "06"}, {"State", "upx"}, {"Uniqueid", "A"}}),
              Ev("Newstate", {{"State", " up"}, {"Uniqueid", "A"}}), Unlink("A", "200")},
             {}},
        Case{"NewstateWithoutUniqueid",
             {NewChannel("100", "A"), Ev("Newstate", {{"Channelstate", "6"}}), Unlink("A", "200")},
             {}},
        Case{"CalleridWhenCalleridnumEmpty",
             {Ev("Newchannel", {{"Calleridnum", ""}, {"Callerid", "300"}, {"Uniqueid", "A"}}),
              Answered("A"), Unlink("A", "200")},
             {{"300", 1, 2, "200"}}},
        Case{"NewchannelWithoutNumber",
             {Ev("Newchannel", {{"Calleridnum", ""}, {"Callerid", ""}, {"Uniqueid", "A"}}),
              Answered("A"), Unlink("A", "200")},
             {}},
        Case{"NewchannelWithoutUniqueidChangesNothing",
             {NewChannel("100", "A"), Answered("A"), Ev("Newchannel", {{"Calleridnum", "100"}}),
              Unlink("A", "200"), Answered("A"), Unlink("A", "201")},
             {{"100", 1, 3, "200"}, {"100", 4, 5, "201"}}},
        Case{"UnlinkNamesChannelSecond",
             {NewChannel("100", "A"), Answered("A"), Unlink("B", "200", "A"),
              Unlink("A", "201", "B")},
             {{"100", 1, 3, "201"}}},
        Case{"UnlinkWithoutCallerid2",
             {NewChannel("100", "A"), Answered("A"), Ev("Unlink", {{"Uniqueid1", "A"}})},
             {{"100", 1, 2, ""}}},
        // A second channel of the same number (call waiting, a shared line) is a channel of
        // its own: the call in progress goes on.
        Case{"NewChannelForNumberKeepsCall",
             {NewChannel("100", "A"), Answered("A"), NewChannel("100", "B"), Unlink("A", "200")},
             {{"100", 1, 3, "200"}}},
        Case{"RepeatedNewChannelKeepsCall",
             {NewChannel("100", "A"), Answered("A"), NewChannel("100", "A"), Unlink("A", "200"),
              Answered("A"), Unlink("A", "201")},
             {{"100", 1, 3, "200"}, {"100", 4, 5, "201"}}},
        Case{"NewChannelOfOtherNumberOnSameChannelKeepsCall",
             {NewChannel("100", "A"), Answered("A"), NewChannel("101", "A"), Unlink("A", "200")},
             {{"100", 1, 3, "200"}}},
        Case{"AnswerBeforeTrackerSawChannel", {Answered("A"), Unlink("A", "200")}, {}},
        Case{"SecondAnswerRestartsCall",
             {NewChannel("100", "A"), Answered("A"), Answered("A"), Unlink("A", "200")},
             {{"100", 2, 3, "200"}}},
        Case{"UnlinkAnswerUnlink",
             {NewChannel("100", "A"), Answered("A"), Unlink("A", "200"), Answered("A"),
              Unlink("A", "201"), Unlink("A", "202")},
             {{"100", 1, 2, "200"}, {"100", 3, 4, "201"}}},
        Case{"TwoNumbersInterleaved",
             {NewChannel("100", "A"), NewChannel("101", "B"), Answered("B"), Answered("A"),
              Unlink("A", "200"), Unlink("B", "201")},
             {{"100", 3, 4, "200"}, {"101", 2, 5, "201"}}},
        Case{"OtherEventsIgnored",
             {NewChannel("100", "A"), Ev("Newcallerid", {{"Uniqueid", "A"}}), Answered("A"),
              Ev("Link", {{"Uniqueid1", "A"}}), Ev("Unlinked", {{"Uniqueid1", "A"}}),
              Unlink("A", "200")},
             {{"100", 2, 5, "200"}}}),
    CaseName);

// Asterisk 10 and 11: the end of a bridge is "Bridge" with "Bridgestate: Unlink".
INSTANTIATE_TEST_SUITE_P(
    Bridge, CallTrackerTable,
    ::testing::Values(
        Case{"BridgeUnlinkEndsCall",
             {NewChannel("100", "A"), Answered("A"), BridgeUnlink("A", "200")},
             {{"100", 1, 2, "200"}}},
        Case{"BridgeLinkAndOtherStatesDoNot",
             {NewChannel("100", "A"), Answered("A"),
              Ev("Bridge", {{"Bridgestate", "Link"}, {"Uniqueid1", "A"}, {"Callerid2", "200"}}),
              Ev("Bridge", {{"Bridgestate", "unlink"}, {"Uniqueid1", "A"}, {"Callerid2", "200"}}),
              Ev("Bridge", {{"Uniqueid1", "A"}, {"Callerid2", "200"}}), BridgeUnlink("A", "201")},
             {{"100", 1, 5, "201"}}},
        Case{"BridgeUnlinkNamesChannelSecond",
             {NewChannel("100", "A"), Answered("A"),
              Ev("Bridge", {{"Bridgestate", "Unlink"}, {"Uniqueid1", "B"}, {"Uniqueid2", "A"}})},
             {}},
        Case{"BridgeUnlinkWithoutCallerid2",
             {NewChannel("100", "A"), Answered("A"),
              Ev("Bridge", {{"Bridgestate", "Unlink"}, {"Uniqueid1", "A"}})},
             {{"100", 1, 2, ""}}}),
    CaseName);

// Who is connected with whom: links (1.4 to 11) and bridges (12 and later), looked through
// Local channels. Event i is handled at second i.
INSTANTIATE_TEST_SUITE_P(
    Conversations, CallTrackerTable,
    ::testing::Values(
        Case{"LinkedPairGivesOneCall",
             {Chan("A", "SIP/100-1", "100"), Chan("B", "SIP/200-2", "200"), Link("A", "B"),
              UnlinkPair("A", "B"), Hangup("B"), Hangup("A")},
             {{"100", 2, 3, "200"}}},
        // 1.4 unlinks and links again at the answer of a call through a Local channel.
        Case{"RelinkedAtOnceIsOneCall",
             {Chan("A", "SIP/100-1", "100"), Chan("B", "SIP/200-2", "200"), Link("A", "B"),
              UnlinkPair("A", "B"), Link("A", "B"), UnlinkPair("A", "B"), Hangup("A")},
             {{"100", 2, 5, "200"}}},
        Case{"UnlinkAtEndOfFeedCompletes",
             {Chan("A", "SIP/100-1", "100"), Chan("B", "SIP/200-2", "200"), Link("A", "B"),
              UnlinkPair("A", "B")},
             {{"100", 2, 3, "200"}}},
        Case{"SecondChannelOfSameNumberKeepsCall",
             {Chan("A", "SIP/100-1", "100"), Chan("B", "SIP/200-2", "200"), Link("A", "B"),
              Chan("C", "SIP/100-3", "100"), Hangup("C"), UnlinkPair("A", "B"), Hangup("A")},
             {{"100", 2, 5, "200"}}},
        // 1.4 sends no number for a queue member's channel, and its Newstate shows the caller's.
        Case{"DeviceOfChannelNameWhenNumberUnknown",
             {Chan("A", "SIP/100-1", "100"), Chan("B", "SIP/201-2"), Link("A", "B"),
              Ev("Newstate", {{"Uniqueid", "B"}, {"State", "Up"}, {"Callerid", "100"}}),
              UnlinkPair("A", "B"), Hangup("B")},
             {{"100", 2, 4, "201"}}},
        Case{"DiallerIsCallerWhateverTheOrder",
             {Chan("A", "SIP/200-1", "200"), Chan("B", "SIP/100-2", "100"),
              Ev("Dial", {{"Srcuniqueid", "B"}, {"Destuniqueid", "A"}}), Link("A", "B"),
              UnlinkPair("A", "B"), Hangup("A")},
             {{"100", 3, 4, "200"}}},
        Case{"OlderChannelIsCallerWithoutDial",
             {Chan("A", "SIP/100-1", "100"), Chan("B", "SIP/200-2", "200"), Link("B", "A"),
              UnlinkPair("B", "A"), Hangup("A")},
             {{"100", 2, 3, "200"}}},
        Case{"BridgedPairGivesOneCall",
             {Chan("A", "PJSIP/100-1", "100"), Chan("B", "PJSIP/200-2", "200"), DialBegin("A", "B"),
              DialEnd("A", "B"), Enter("B", "x"), Enter("A", "x"), BridgeLeave("A"),
              BridgeLeave("B"), Hangup("A"), Hangup("B")},
             {{"100", 5, 6, "200"}}},
        // "<unknown>" in any case is no number: the one known before stays.
        Case{"UnknownInAnyCaseKeepsTheNumberKnown",
             {Chan("A", "PJSIP/100-1", "100"), Chan("B", "PJSIP/200-2", "200"), DialBegin("A", "B"),
              DialEnd("A", "B"),
              Ev("Bridgeenter",
                 {{"Uniqueid", "B"}, {"Bridgeuniqueid", "x"}, {"Calleridnum", "<UnKnOwN>"}}),
              Ev("Bridgeenter",
                 {{"Uniqueid", "A"}, {"Bridgeuniqueid", "x"}, {"Calleridnum", "<UNKNOWN>"}}),
              BridgeLeave("A"), BridgeLeave("B")},
             {{"100", 5, 6, "200"}}},
        Case{"NearlyUnknownIsANumber",
             {Chan("A", "PJSIP/100-1", "<unknown"), Chan("B", "PJSIP/200-2", "<unknowm>"),
              DialBegin("A", "B"), DialEnd("A", "B"), Enter("B", "x"), Enter("A", "x"),
              BridgeLeave("A"), BridgeLeave("B")},
             {{"<unknown", 5, 6, "<unknowm>"}}},
        Case{"HangupEndsCall",
             {Chan("A", "PJSIP/100-1", "100"), Chan("B", "PJSIP/200-2", "200"), DialBegin("A", "B"),
              DialEnd("A", "B"), Enter("B", "x"), Enter("A", "x"), Hangup("B"), Hangup("A")},
             {{"100", 5, 6, "200"}}},
        // A ring group member dialled through a Local channel: the member's own bridge is no
        // call until the caller is bridged with the Local channel, and then there is one.
        Case{"ThroughLocalChannelOneCall",
             {Chan("A", "PJSIP/100-1", "100"), Chan("L1", "Local/201@grp-1;1"),
              Chan("L2", "Local/201@grp-1;2", "100"), Chan("B", "PJSIP/201-2", "201"),
              DialBegin("A", "L1"), DialBegin("L2", "B"), DialEnd("L2", "B"), Enter("B", "in"),
              Enter("L2", "in"), DialEnd("A", "L1"), Enter("L1", "out"), Enter("A", "out"),
              BridgeLeave("A"), Hangup("A"), Hangup("L1"), Hangup("L2"), Hangup("B")},
             {{"100", 11, 12, "201"}}},
        // Halves pair by name whatever came between them and in either order: here the ;2
        // comes first, and another Local channel's ;1 comes before the other half.
        Case{"LocalHalvesPairByNameInAnyOrder",
             {Chan("A", "PJSIP/100-1", "100"),
              Chan("L2", "Local/201@grp-1;2", "100"),
              Chan("M1", "Local/300@grp-2;1"),
              Chan("L1", "Local/201@grp-1;1"),
              Chan("M2", "Local/300@grp-2;2", "300"),
              Chan("B", "PJSIP/201-2", "201"),
              DialBegin("A", "L1"),
              DialBegin("L2", "B"),
              DialEnd("L2", "B"),
              Enter("B", "in"),
              Enter("L2", "in"),
              DialEnd("A", "L1"),
              Enter("L1", "out"),
              Enter("A", "out"),
              BridgeLeave("A"),
              Hangup("A"),
              Hangup("L1"),
              Hangup("L2"),
              Hangup("B"),
              Hangup("M1"),
              Hangup("M2")},
             {{"100", 13, 14, "201"}}},
        Case{"BridgeOfThreeIsNoCall",
             {Chan("A", "PJSIP/100-1", "100"), Chan("B", "PJSIP/200-2", "200"),
              Chan("C", "PJSIP/201-3", "201"), Enter("A", "x"), Enter("B", "x"), Enter("C", "x"),
              BridgeLeave("A"), BridgeLeave("B")},
             {{"100", 4, 5, "200"}, {"200", 6, 7, "201"}}},
        Case{"ParkingAndHoldingBridgesAreNoCall",
             {Chan("A", "PJSIP/100-1", "100"), Chan("B", "PJSIP/200-2", "200"),
              Enter("A", "p", "parking"), Enter("B", "p", "parking"), Hangup("A"), Hangup("B")},
             {}},
        Case{"ConferenceGivesOneCallPerParticipant",
             {Chan("A", "PJSIP/100-1", "100"),
              Ev("Confbridgejoin", {{"Uniqueid", "A"}, {"Exten", "900"}}), Enter("A", "c", "base"),
              Chan("B", "PJSIP/101-2", "101"), Enter("B", "c", "base"),
              Ev("Confbridgejoin", {{"Uniqueid", "B"}, {"Exten", "900"}}), BridgeLeave("A"),
              Hangup("A"), Ev("Confbridgeleave", {{"Uniqueid", "B"}}), BridgeLeave("B")},
             {{"100", 1, 6, "900"}, {"101", 5, 8, "900"}}}),
    CaseName);

TEST(CallTracker, AnswerOnChannelHeldByTwoNumbersTakesEitherNumber) {
  std::vector<Call> calls =
      Track({NewChannel("100", "A"), NewChannel("101", "A"), Answered("A"), Unlink("A", "200")});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].ext, AnyOf("100", "101"));
  EXPECT_EQ(calls[0].start, kT0 + 2s);
}

TEST(CallTracker, DurationIsNegativeWhenClockSetBack) {
  FakeClock clock;
  CallTracker tracker(clock.Clock());
  std::vector<Call> calls;
  tracker.Handle(*NewChannel("100", "A"), calls);
  tracker.Handle(*Answered("A"), calls);
  clock.Set(kT0 - 3s);
  tracker.Handle(*Unlink("A", "200"), calls);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].duration, -3s);
}

// Channels, bridges and calls are forgotten with the channels' hang-ups, in every shape (one
// tracker each: an exchange speaks one generation).
TEST(CallTracker, FinishedCallsLeaveNothingBehind) {
  for (int shape = 0; shape < 4; ++shape) {
    CallTracker tracker;
    std::vector<Call> calls;
    for (int i = 0; i < 100; ++i) {
      const std::string n = std::to_string(i);
      const std::string a = "A" + n, b = "B" + n, l1 = "L1-" + n, l2 = "L2-" + n, m = "M-" + n;
      std::vector<MessagePtr> events;
      switch (shape) {
        case 0:  // linked
          events = {Chan(a, "SIP/100-" + n, "100"),
                    Chan(b, "SIP/200-" + n, "200"),
                    Link(a, b),
                    UnlinkPair(a, b),
                    Hangup(a),
                    Hangup(b)};
          break;
        case 1:  // bridged through a Local channel
          events = {Chan(a, "PJSIP/100-" + n, "100"),
                    Chan(l1, "Local/2@g-" + n + ";1"),
                    Chan(l2, "Local/2@g-" + n + ";2"),
                    Chan(b, "PJSIP/200-" + n, "200"),
                    DialBegin(a, l1),
                    DialBegin(l2, b),
                    DialEnd(l2, b),
                    Enter(b, "i" + n),
                    Enter(l2, "i" + n),
                    DialEnd(a, l1),
                    Enter(l1, "o" + n),
                    Enter(a, "o" + n),
                    Hangup(a),
                    Hangup(l1),
                    Hangup(l2),
                    Hangup(b)};
          break;
        case 3:  // the same with the halves made apart, one of them waiting for a while
          events = {Chan(l2, "Local/2@g-" + n + ";2"),
                    Chan(a, "PJSIP/100-" + n, "100"),
                    Chan(m, "Local/9@h-" + n + ";1"),
                    Chan(l1, "Local/2@g-" + n + ";1"),
                    Hangup(m),
                    Chan(b, "PJSIP/200-" + n, "200"),
                    DialBegin(a, l1),
                    DialBegin(l2, b),
                    DialEnd(l2, b),
                    Enter(b, "i" + n),
                    Enter(l2, "i" + n),
                    DialEnd(a, l1),
                    Enter(l1, "o" + n),
                    Enter(a, "o" + n),
                    Hangup(l1),
                    Hangup(a),
                    Hangup(l2),
                    Hangup(b)};
          break;
        default:  // the plain shape
          events = {NewChannel("100", a), Answered(a), Unlink(a, "200"), Hangup(a)};
      }
      for (const MessagePtr& event : events) tracker.Handle(*event, calls);
      ASSERT_EQ(calls.size(), static_cast<std::size_t>(i + 1))
          << "shape " << shape << " call " << i;
    }
    tracker.Finish(calls);
    EXPECT_EQ(calls.size(), 100u);
    EXPECT_EQ(tracker.CallsInProgress(), 0u);
    EXPECT_EQ(tracker.Channels(), 0u);
  }
}

// Thousands of channels alive at once, hanging up in a scrambled order while others come:
// every channel is still found by its id until it hangs up, and a hung-up id is not found.
TEST(CallTracker, ManyChannelsAliveAtOnceAreFoundUntilTheyHangUp) {
  constexpr int kPairs = 3000;
  CallTracker tracker;
  std::vector<Call> calls;
  auto handle = [&](const MessagePtr& event) { tracker.Handle(*event, calls); };
  auto a = [](int i) { return "1797452719." + std::to_string(2 * i); };
  auto b = [](int i) { return "1797452719." + std::to_string(2 * i + 1); };
  std::vector<int> order(kPairs);
  for (int i = 0; i < kPairs; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // The first half of the pairs comes, then a third of them hang up while the rest come.
  for (int i = 0; i < kPairs / 2; ++i) {
    handle(Chan(a(i), "PJSIP/a-" + std::to_string(i), "1" + std::to_string(i)));
    handle(Chan(b(i), "PJSIP/b-" + std::to_string(i), "2" + std::to_string(i)));
  }
  std::vector<bool> hung_up(kPairs, false);
  for (int k = 0; k < kPairs; ++k) {
    const int i = order[k];
    if (i < kPairs / 2 && k % 3 == 0) {
      handle(Hangup(a(i)));
      handle(Hangup(b(i)));
      hung_up[i] = true;
    }
    const int j = kPairs / 2 + k / 2;
    if (k % 2 == 0 && j < kPairs) {
      handle(Chan(a(j), "PJSIP/a-" + std::to_string(j), "1" + std::to_string(j)));
      handle(Chan(b(j), "PJSIP/b-" + std::to_string(j), "2" + std::to_string(j)));
    }
  }
  std::size_t alive = 0;
  for (int i = 0; i < kPairs; ++i) alive += hung_up[i] ? 0 : 2;
  EXPECT_EQ(tracker.Channels(), alive);
  // Each pair talks: a pair still known gives a call between its two numbers; a pair that
  // hung up is made anew by the bridge events, without numbers, and gives a call to nobody.
  std::vector<Call> want;
  for (int i : order) {
    handle(DialBegin(a(i), b(i)));
    handle(DialEnd(a(i), b(i)));
    handle(Enter(b(i), "x" + std::to_string(i)));
    handle(Enter(a(i), "x" + std::to_string(i)));
    handle(Hangup(a(i)));
    handle(Hangup(b(i)));
    if (!hung_up[i]) {
      want.push_back(
          Call{"1" + std::to_string(i), base::WallTime{}, base::Nanos{0}, "2" + std::to_string(i)});
    }
  }
  std::vector<Call> got;
  for (Call& call : calls)
    got.push_back(Call{call.ext, base::WallTime{}, base::Nanos{0}, call.dest});
  EXPECT_THAT(got, ElementsAreArray(want));
  EXPECT_EQ(tracker.Channels(), 0u);
  EXPECT_EQ(tracker.CallsInProgress(), 0u);
}

// A lost connection: the tracker of the next connection to the same exchange goes on. A call
// still up (named by the listing) is recorded at its real end; one that ended unseen is
// counted, never recorded; channels that appeared meanwhile are learnt from the listing.
TEST(CallTracker, ResumedTrackerRecordsCallsStillUpAndCountsThoseThatEnded) {
  FakeClock clock;
  CallTracker tracker(clock.Clock());
  std::vector<Call> calls;
  auto at = [&](int second, const MessagePtr& event) {
    clock.Set(kT0 + std::chrono::seconds(second));
    tracker.Handle(*event, calls);
  };
  auto listed = [](std::string id, std::string name, std::string number) {
    return Ev("Status",
              {{"Uniqueid", std::move(id)}, {"Channel", std::move(name)}, {"Calleridnum", number}});
  };
  at(0, Chan("A", "SIP/100-1", "100"));
  at(0, Chan("B", "SIP/200-2", "200"));
  at(1, Link("A", "B"));
  at(0, Chan("C", "SIP/101-3", "101"));
  at(0, Chan("D", "SIP/201-4", "201"));
  at(2, Link("C", "D"));
  tracker.Finish(calls);  // the connection is lost
  ASSERT_THAT(calls, IsEmpty());
  EXPECT_EQ(tracker.CallsInProgress(), 2u);

  tracker.Resume();
  at(10, listed("A", "SIP/100-1", "100"));
  at(10, listed("B", "SIP/200-2", "200"));
  at(10, listed("E", "SIP/102-5", "102"));
  at(10, Ev("Statuscomplete"));
  EXPECT_EQ(tracker.CallsLost(), 1u);  // C and D hung up while nobody listened
  EXPECT_EQ(tracker.CallsInProgress(), 1u);
  at(15, UnlinkPair("A", "B"));
  at(15, Hangup("A"));
  at(15, Hangup("B"));
  at(16, Hangup("E"));
  EXPECT_THAT(calls, ElementsAreArray({Call{"100", kT0 + 1s, 14s, "200"}}));
  EXPECT_EQ(tracker.Channels(), 0u);
  EXPECT_EQ(tracker.CallsInProgress(), 0u);
}

// --- The tracker task between its queues.

constexpr auto kPatience = 10s;  // a generous bound for waits that must succeed

// Feeds the tracker task through a hand-over input. After Step returns, the tracker has
// handled the event completely (it has taken the next one, a no-op), so the clock can move.
class TaskFixture : public ::testing::Test {
 protected:
  // Ends the task whatever the test left behind, so joining it cannot hang.
  void TearDown() override {
    input_->Close();
    stage_.output->Close();
  }

  void Step(base::WallTime at, const MessagePtr& msg) {
    clock_.Set(at);
    ASSERT_TRUE(input_->Send(msg));
    ASSERT_TRUE(input_->Send(Ev("Noop")));
  }
  // Every call left on the output, once it closes.
  std::vector<Call> Drain() {
    std::vector<Call> calls;
    for (;;) {
      base::Received<Call> r = stage_.output->ReceiveUntil(base::DeadlineAfter(kPatience));
      if (r.status != base::RecvStatus::kValue) {
        EXPECT_EQ(r.status, base::RecvStatus::kClosed);
        return calls;
      }
      calls.push_back(*r.value);
    }
  }

  FakeClock clock_;
  base::ChanPtr<MessagePtr> input_ = base::MakeChan<MessagePtr>(0);
  support::Stage<Call> stage_ = MonitorCalls(input_, clock_.Clock());
};

TEST_F(TaskFixture, ScriptedCallGivesOneCallAndInputCloseClosesOutput) {
  EXPECT_EQ(stage_.output->Capacity(), kCallsCapacity);
  Step(kT0, NewChannel("100", "A"));
  Step(kT0 + 2s, Answered("A"));
  Step(kT0 + 7500ms, Unlink("A", "200"));
  Step(kT0 + 8s, Chan("C", "SIP/101-1", "101"));
  Step(kT0 + 8s, Chan("D", "SIP/201-2", "201"));
  Step(kT0 + 9s, Link("C", "D"));
  Step(kT0 + 10s, UnlinkPair("C", "D"));
  input_->Close();
  EXPECT_THAT(Drain(), ElementsAreArray({Call{"100", kT0 + 2s, 5500ms, "200"},
                                         Call{"101", kT0 + 9s, 1s, "201"}}));
}

TEST_F(TaskFixture, InputClosedAtOnceClosesOutputEmpty) {
  input_->Close();
  EXPECT_THAT(Drain(), IsEmpty());
}

// Sends until the tracker has closed its input: true when that happened within the patience.
bool InputClosedByTracker(base::Chan<MessagePtr>& input) {
  const base::Deadline deadline = base::DeadlineAfter(kPatience);
  while (input.Send(Ev("Noop"))) {
    if (base::SteadyClock::now() > deadline) return false;
  }
  return true;
}

TEST_F(TaskFixture, FullOutputMakesTrackerWaitAndLosesNothing) {
  Step(kT0, NewChannel("100", "A"));
  for (std::size_t i = 1; i <= kCallsCapacity + 1; ++i) {
    Step(kT0, Answered("A"));
    ASSERT_TRUE(input_->Send(Unlink("A", std::to_string(i))));
  }
  // The tracker holds the eleventh call and waits for room: it takes no further event.
  std::future<bool> next = std::async(std::launch::async, [&] { return input_->Send(Ev("Noop")); });
  struct ReleaseSender {  // a failed assertion must not leave the sender blocked
    base::Chan<MessagePtr>& input;
    ~ReleaseSender() { input.Close(); }
  } release{*input_};
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);

  base::Received<Call> first = stage_.output->ReceiveUntil(base::DeadlineAfter(kPatience));
  ASSERT_EQ(first.status, base::RecvStatus::kValue);
  EXPECT_EQ(first.value->dest, "1");
  EXPECT_TRUE(next.get());
  input_->Close();
  std::vector<Call> rest = Drain();
  ASSERT_EQ(rest.size(), kCallsCapacity);
  for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].dest, std::to_string(i + 2));
}

TEST_F(TaskFixture, ConsumerClosingOutputEndsIdleTracker) {
  Step(kT0, NewChannel("100", "A"));
  stage_.output->Close();
  EXPECT_TRUE(InputClosedByTracker(*input_));
}

TEST_F(TaskFixture, ConsumerClosingFullOutputReleasesTracker) {
  Step(kT0, NewChannel("100", "A"));
  for (std::size_t i = 0; i <= kCallsCapacity; ++i) {
    Step(kT0, Answered("A"));
    ASSERT_TRUE(input_->Send(Unlink("A", "200")));
  }
  stage_.output->Close();
  EXPECT_TRUE(InputClosedByTracker(*input_));
}

}  // namespace
}  // namespace calls
