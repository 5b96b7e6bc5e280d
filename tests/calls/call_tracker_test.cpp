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

// Asterisk 1.4 to 11 with the names and the numbers the exchange shows in a link.
MessagePtr LinkShown(std::string id1, std::string name1, std::string shown1, std::string id2,
                     std::string name2, std::string shown2) {
  return Ev("Link", {{"Uniqueid1", std::move(id1)},
                     {"Channel1", std::move(name1)},
                     {"Callerid1", std::move(shown1)},
                     {"Uniqueid2", std::move(id2)},
                     {"Channel2", std::move(name2)},
                     {"Callerid2", std::move(shown2)}});
}
// A dial: 1.4's one event at its start, 1.8's "Begin".
MessagePtr Dial14(std::string source, std::string dest) {
  return Ev("Dial", {{"Srcuniqueid", std::move(source)}, {"Destuniqueid", std::move(dest)}});
}
MessagePtr Dial18(std::string source, std::string dest) {
  return Ev(
      "Dial",
      {{"Subevent", "Begin"}, {"Uniqueid", std::move(source)}, {"Destuniqueid", std::move(dest)}});
}
// A channel's new caller number: 1.4 says "CallerID", 1.8 "CallerIDNum".
MessagePtr CallerId14(std::string id, std::string number) {
  return Ev("Newcallerid", {{"Uniqueid", std::move(id)}, {"Callerid", std::move(number)}});
}
MessagePtr CallerId18(std::string id, std::string number) {
  return Ev("Newcallerid", {{"Uniqueid", std::move(id)}, {"Calleridnum", std::move(number)}});
}
// A rename: 1.4 gives the old name as "Oldname", 1.8 as "Channel".
MessagePtr Rename14(std::string id, std::string old_name, std::string new_name) {
  return Ev("Rename", {{"Oldname", std::move(old_name)},
                       {"Newname", std::move(new_name)},
                       {"Uniqueid", std::move(id)}});
}
MessagePtr Rename18(std::string id, std::string old_name, std::string new_name) {
  return Ev("Rename", {{"Channel", std::move(old_name)},
                       {"Newname", std::move(new_name)},
                       {"Uniqueid", std::move(id)}});
}
// A channel calling the extension `exten` (1.8's "Newchannel" says which).
MessagePtr ChanTo(std::string id, std::string name, std::string number, std::string exten) {
  return Ev("Newchannel", {{"Uniqueid", std::move(id)},
                           {"Channel", std::move(name)},
                           {"Calleridnum", std::move(number)},
                           {"Exten", std::move(exten)},
                           {"Context", "desks"}});
}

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
  CallTracker tracker(base::Clocks::FollowingWall(clock.Clock()));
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

// Transfers before 12: a masquerade gives one channel's party to another channel ("Rename"
// of the clone to "<MASQ>", of the original to the clone's name, of the clone to "<ZOMBIE>").
// A party put in another's place in a bridge is a transfer: the conversation it forms starts
// then, with the transferred party as caller, and those before it end then. Event i is
// handled at second i.
INSTANTIATE_TEST_SUITE_P(
    Transfers, CallTrackerTable,
    ::testing::Values(
        // 1.8 (IAX2 phones): 100 -> 200; 200 consults 201 from its second line, then transfers
        // 100 there; the first pair's unlink comes late, naming the zombie.
        Case{"AttendedTransferByTheTransferee18",
             {Chan("A", "IAX2/100-1", "100"), Chan("B", "IAX2/200-2", "200"), Dial18("A", "B"),
              LinkShown("A", "IAX2/100-1", "100", "B", "IAX2/200-2", "200"),
              Chan("C", "IAX2/200-3", "200"), Chan("D", "IAX2/201-4", "201"), Dial18("C", "D"),
              LinkShown("C", "IAX2/200-3", "200", "D", "IAX2/201-4", "201"),
              Rename18("A", "IAX2/100-1", "IAX2/100-1<MASQ>"),
              Rename18("C", "IAX2/200-3", "IAX2/100-1"),
              Rename18("A", "IAX2/100-1<MASQ>", "IAX2/200-3<ZOMBIE>"), CallerId18("C", "100"),
              UnlinkPair("A", "B"), Hangup("B"), Hangup("A"), UnlinkPair("C", "D"), Hangup("D"),
              Hangup("C")},
             {{"200", 7, 9, "201"}, {"100", 3, 10, "200"}, {"100", 9, 15, "201"}}},
        // 1.4 (renames only, a dialled channel made without a number): 300 -> 400; 300
        // consults 401 from its second line and transfers 400 there. No unlink ends the first
        // conversation before the end.
        Case{"AttendedTransferOfTheCallee14",
             {Chan("A", "SIP/300-1", "300"),
              Chan("B", "SIP/400-2"),
              Dial14("A", "B"),
              CallerId14("B", "400"),
              LinkShown("A", "SIP/300-1", "300", "B", "SIP/400-2", "400"),
              Chan("C", "SIP/300b-3", "300"),
              Chan("D", "SIP/401-4"),
              Dial14("C", "D"),
              CallerId14("D", "401"),
              LinkShown("C", "SIP/300b-3", "300", "D", "SIP/401-4", "401"),
              Rename14("B", "SIP/400-2", "SIP/400-2<MASQ>"),
              Rename14("C", "SIP/300b-3", "SIP/400-2"),
              Rename14("B", "SIP/400-2<MASQ>", "SIP/300b-3<ZOMBIE>"),
              CallerId14("C", "400"),
              UnlinkPair("C", "D"),
              Hangup("D"),
              UnlinkPair("B", "A"),
              Hangup("A"),
              Hangup("B"),
              Hangup("C")},
             {{"300", 9, 11, "401"}, {"300", 4, 12, "400"}, {"400", 11, 14, "401"}}},
        // The consultation was 201's call to 200's second line: the transferred 100 is the
        // caller of what the transfer forms all the same.
        Case{"TransferredPartyCallsWhoeverDialledTheConsultation",
             {Chan("A", "SIP/100-1", "100"), Chan("B", "SIP/200-2", "200"), Dial18("A", "B"),
              LinkShown("A", "SIP/100-1", "100", "B", "SIP/200-2", "200"),
              Chan("D", "SIP/201-3", "201"), Chan("C", "SIP/200b-4", "200"), Dial18("D", "C"),
              LinkShown("D", "SIP/201-3", "201", "C", "SIP/200b-4", "200"),
              Rename18("A", "SIP/100-1", "SIP/100-1<MASQ>"),
              Rename18("C", "SIP/200b-4", "SIP/100-1"),
              Rename18("A", "SIP/100-1<MASQ>", "SIP/200b-4<ZOMBIE>"), UnlinkPair("D", "C"),
              Hangup("D"), Hangup("C"), Hangup("B")},
             {{"201", 7, 9, "200"}, {"100", 3, 10, "200"}, {"100", 9, 11, "201"}}},
        // The exchange optimising a Local channel away: its ;1 takes the callee's party in
        // the caller's bridge. One conversation throughout.
        Case{"LocalChannelOptimisedAwayIsOneCall",
             {Chan("A", "SIP/100-1", "100"), Chan("L1", "Local/201@grp-1;1"),
              Chan("L2", "Local/201@grp-1;2"), Dial18("A", "L1"), Chan("B", "SIP/201-2", "201"),
              Dial18("L2", "B"),
              LinkShown("L2", "Local/201@grp-1;2", "100", "B", "SIP/201-2", "201"),
              LinkShown("A", "SIP/100-1", "100", "L1", "Local/201@grp-1;1", "201"),
              Rename18("B", "SIP/201-2", "SIP/201-2<MASQ>"),
              Rename18("L1", "Local/201@grp-1;1", "SIP/201-2"),
              Rename18("B", "SIP/201-2<MASQ>", "Local/201@grp-1;1<ZOMBIE>"), UnlinkPair("L2", "B"),
              Hangup("L2"), Hangup("B"), UnlinkPair("A", "L1"), Hangup("L1"), Hangup("A")},
             {{"100", 7, 14, "201"}}},
        // A pickup: the ringing channel takes the party of the phone that picked it up, which
        // the exchange had answered; the caller stays who dialled.
        Case{
            "PickupTakesTheRingingChannel",
            {Chan("A", "SIP/100-1", "100"), Chan("B", "SIP/200-2", "200"), Dial18("A", "B"),
             ChanTo("P", "SIP/201-3", "201", "*8"), Answered("P"),
             Rename18("P", "SIP/201-3", "SIP/201-3<MASQ>"), Rename18("B", "SIP/200-2", "SIP/201-3"),
             Rename18("P", "SIP/201-3<MASQ>", "SIP/200-2<ZOMBIE>"), Hangup("P"), Answered("B"),
             LinkShown("A", "SIP/100-1", "100", "B", "SIP/201-3", "201"), UnlinkPair("A", "B"),
             Hangup("B"), Hangup("A")},
            {{"100", 10, 11, "201"}}},
        // A rename that is no masquerade's changes no party.
        Case{"PlainRenameKeepsTheCall",
             {Chan("A", "SIP/100-1", "100"), Chan("B", "SIP/200-2", "200"), Dial18("A", "B"),
              LinkShown("A", "SIP/100-1", "100", "B", "SIP/200-2", "200"),
              Rename18("B", "SIP/200-2", "SIP/200-2<XFER_1>"), UnlinkPair("A", "B"), Hangup("B")},
             {{"100", 3, 5, "200"}}}),
    CaseName);

// Whoever takes a parked call back is its caller, whatever the channels' ages. Before 12 the
// parked call is a new channel that takes the parked party ("Parking/..."), and
// "UnParkedCall" names it and its taker by name; the link that joins them follows.
Case ParkedOnNames(std::string name, bool parkee_first) {
  std::vector<MessagePtr> events = {
      Chan("A", "SIP/100-1", "100"),
      Chan("B", "SIP/200-2"),
      Dial14("A", "B"),
      CallerId14("B", "200"),
      LinkShown("A", "SIP/100-1", "100", "B", "SIP/200-2", "200"),
      Chan("P", "Parking/SIP/100-1"),
      Rename14("A", "SIP/100-1", "SIP/100-1<MASQ>"),
      Rename14("P", "Parking/SIP/100-1", "SIP/100-1"),
      Rename14("A", "SIP/100-1<MASQ>", "Parking/SIP/100-1<ZOMBIE>"),
      Hangup("B"),
      Ev("Parkedcall", {{"Exten", "701"}, {"Channel", "SIP/100-1"}, {"From", "SIP/200-2"}}),
      Chan("R", "SIP/201-3", "201"),
      Ev("Unparkedcall", {{"Exten", "701"}, {"Channel", "SIP/100-1"}, {"From", "SIP/201-3"}}),
      Answered("R"),
      parkee_first ? LinkShown("P", "SIP/100-1", "100", "R", "SIP/201-3", "201")
                   : LinkShown("R", "SIP/201-3", "201", "P", "SIP/100-1", "100"),
      UnlinkPair("R", "P"),
      Hangup("P"),
      Hangup("R")};
  return Case{std::move(name), std::move(events), {{"100", 4, 8, "200"}, {"201", 14, 15, "100"}}};
}

INSTANTIATE_TEST_SUITE_P(
    Parking, CallTrackerTable,
    ::testing::Values(
        ParkedOnNames("TakerLinkedFirst", false), ParkedOnNames("ParkedCallLinkedFirst", true),
        // 12 and later with desk phones: 100 called 200, who parks 100; 201 takes it back.
        // Neither 100 nor 201 was dialled, and 100's channel is the older.
        Case{"TakenBackOnBridges",
             {Chan("A", "PJSIP/100-1", "100"), Chan("B", "PJSIP/200-2", "200"), DialBegin("A", "B"),
              DialEnd("A", "B"), Enter("B", "x"), Enter("A", "x"), BridgeLeave("A"),
              Enter("A", "p", "parking"), BridgeLeave("B"), Hangup("B"),
              Chan("C", "PJSIP/201-3", "201"),
              Ev("Unparkedcall", {{"Parkeeuniqueid", "A"}, {"Retrieveruniqueid", "C"}}),
              BridgeLeave("A"), Enter("A", "y"), Enter("C", "y"), BridgeLeave("C"), Hangup("C"),
              Hangup("A")},
             {{"100", 5, 6, "200"}, {"201", 14, 15, "100"}}}),
    CaseName);

// 1.4 makes a dialled channel without a number, and its Dial then gives it the number dialled
// (`dialled`: a group's, a feature code's, an outside number), which its link shows too. The
// callee is the phone that answered, by its own number: the peer named in a VoIP channel's
// name when that is a number; else the number dialled. 100 dials the channels `names` at
// once; the last one answers.
Case DialledOn14(std::string case_name, std::string dialled, std::vector<std::string> names,
                 std::string other) {
  std::vector<MessagePtr> events = {Chan("A", "SIP/100-1", "100")};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string id = "M" + std::to_string(i);
    events.push_back(Chan(id, names[i]));
    events.push_back(Dial14("A", id));
    events.push_back(CallerId14(id, dialled));
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i)
    events.push_back(Hangup("M" + std::to_string(i)));
  const std::string answering = "M" + std::to_string(names.size() - 1);
  const int linked = static_cast<int>(events.size());
  events.push_back(LinkShown("A", "SIP/100-1", "100", answering, names.back(), dialled));
  events.push_back(UnlinkPair("A", answering));
  events.push_back(Hangup(answering));
  return Case{std::move(case_name), std::move(events), {{"100", linked, linked + 1, other}}};
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, CallTrackerTable,
    ::testing::Values(
        DialledOn14("RingGroupOfThree", "600", {"SIP/200-2", "SIP/201-3", "SIP/202-4"}, "202"),
        DialledOn14("IaxRingGroup", "600", {"IAX2/200-1", "IAX2/201-2"}, "201"),
        DialledOn14("FeatureCodeExtension", "820", {"SIP/200-2"}, "200"),
        DialledOn14("TrunkPortKeepsTheNumberDialled", "004930987654", {"DAHDI/1-1"},
                    "004930987654"),
        DialledOn14("PeerNamedOtherwiseKeepsTheNumberDialled", "004930987654", {"SIP/provider-5"},
                    "004930987654"),
        // 1.8: the dial plan set 101's number to 100 and said nothing (a number of the same
        // length); the link shows it.
        Case{"CallerAsTheLinkShowsIt",
             {Chan("A", "SIP/101-1", "101"), Chan("L1", "Local/201@grp-1;1"),
              Chan("L2", "Local/201@grp-1;2"), Dial18("A", "L1"), Chan("B", "SIP/201-2", "201"),
              Dial18("L2", "B"),
              LinkShown("L2", "Local/201@grp-1;2", "100", "B", "SIP/201-2", "201"),
              LinkShown("A", "SIP/101-1", "100", "L1", "Local/201@grp-1;1", "201"),
              UnlinkPair("L2", "B"), Hangup("B")},
             {{"100", 7, 8, "201"}}},
        // A caller that answered a dial before (a transferrer's consultation on 1.4) is named
        // by its phone, not by the number its link shows (the one it was dialled on).
        Case{"CallerThatWasDialledByItsPhone",
             {Chan("A", "SIP/100-1", "100"), Chan("B", "SIP/200-2"), Dial14("A", "B"),
              CallerId14("B", "820"), LinkShown("A", "SIP/100-1", "100", "B", "SIP/200-2", "820"),
              UnlinkPair("A", "B"), Chan("C", "SIP/201-3"), Dial14("B", "C"),
              CallerId14("C", "201"), LinkShown("B", "SIP/200-2", "820", "C", "SIP/201-3", "201"),
              UnlinkPair("B", "C"), Hangup("C")},
             {{"100", 4, 5, "200"}, {"200", 9, 10, "201"}}}),
    CaseName);

// A conference whose application tells nothing (1.8's ConfBridge): callers the exchange
// answered itself, at one extension at the same time, each from its answer to its hang-up.
INSTANTIATE_TEST_SUITE_P(
    Rooms, CallTrackerTable,
    ::testing::Values(
        Case{"ConferenceOnePerParticipant",
             {ChanTo("A", "SIP/100-1", "100", "900"), Answered("A"),
              ChanTo("B", "SIP/101-2", "101", "900"), Answered("B"),
              ChanTo("C", "IAX2/200-3", "200", "900"), Answered("C"), Hangup("A"), Hangup("B"),
              Hangup("C")},
             {{"100", 1, 6, "900"}, {"101", 3, 7, "900"}, {"200", 5, 8, "900"}}},
        // Alone with the exchange (an announcement, voicemail), one after the other, or at
        // different extensions: no conversation.
        Case{"AloneIsNoCall",
             {ChanTo("A", "SIP/100-1", "100", "900"), Answered("A"), Hangup("A"),
              ChanTo("B", "SIP/101-2", "101", "900"), Answered("B"),
              ChanTo("C", "SIP/102-3", "102", "901"), Answered("C"), Hangup("B"), Hangup("C")},
             {}},
        // Answered to choose (then dialling) or to wait in a queue: no conference.
        Case{"AnsweredToDialOrQueueIsNoConference",
             {ChanTo("A", "SIP/100-1", "100", "700"), Answered("A"),
              ChanTo("B", "SIP/101-2", "101", "700"), Answered("B"),
              ChanTo("C", "SIP/102-3", "102", "700"), Answered("C"), Chan("D", "SIP/200-4", "200"),
              Dial18("A", "D"), Ev("Join", {{"Uniqueid", "B"}, {"Queue", "support"}}),
              Ev("Join", {{"Uniqueid", "C"}, {"Queue", "support"}}), Hangup("D"), Hangup("A"),
              Hangup("B"), Hangup("C")},
             {}},
        // 12 and later ("Linkedid" in the channel's events) tell who joins a conference: two
        // callers at one voicemail there are no conference, even before any bridge was seen.
        Case{"ExchangeFrom12IsNoRoom",
             {Ev("Newchannel", {{"Uniqueid", "A"},
                                {"Channel", "PJSIP/100-1"},
                                {"Calleridnum", "100"},
                                {"Exten", "8500"},
                                {"Context", "desks"},
                                {"Linkedid", "A"}}),
              Answered("A"),
              Ev("Newchannel", {{"Uniqueid", "B"},
                                {"Channel", "PJSIP/101-2"},
                                {"Calleridnum", "101"},
                                {"Exten", "8500"},
                                {"Context", "desks"},
                                {"Linkedid", "B"}}),
              Answered("B"), Hangup("A"), Hangup("B")},
             {}}),
    CaseName);

TEST(CallTracker, AnswerOnChannelHeldByTwoNumbersTakesEitherNumber) {
  std::vector<Call> calls =
      Track({NewChannel("100", "A"), NewChannel("101", "A"), Answered("A"), Unlink("A", "200")});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].ext, AnyOf("100", "101"));
  EXPECT_EQ(calls[0].start, kT0 + 2s);
}

// The system's clock set while a call goes on (an NTP correction, a clock fixed by hand, a
// virtual machine resumed) moves neither the call's length nor its start: the start is the
// wall clock as it read when the parties were connected, the length the steady clock's.
struct ClockStep {
  const char* name;
  base::Nanos step;  // the wall clock's change, halfway through the call
  base::Nanos talk;  // how long the call really lasted
};

class ClockStepDuringCall : public ::testing::TestWithParam<ClockStep> {};

TEST_P(ClockStepDuringCall, ChangesNoDuration) {
  // The shapes whose calls are timed: the plain answer and unlink, two linked channels, two
  // channels in a basic bridge, and a conference participant.
  const std::vector<std::vector<MessagePtr>> starts = {
      {NewChannel("100", "A"), Answered("A")},
      {Chan("A", "SIP/100-1", "100"), Chan("B", "SIP/200-2", "200"), Link("A", "B")},
      {Chan("A", "PJSIP/100-1", "100"), Chan("B", "PJSIP/200-2", "200"), Enter("A", "br"),
       Enter("B", "br")},
      {Ev("Confbridgejoin", {{"Uniqueid", "A"},
                             {"Channel", "PJSIP/100-1"},
                             {"Calleridnum", "100"},
                             {"Exten", "900"}})},
  };
  const std::vector<MessagePtr> ends = {Unlink("A", "200"), UnlinkPair("A", "B"), BridgeLeave("A"),
                                        Ev("Confbridgeleave", {{"Uniqueid", "A"}})};
  for (std::size_t shape = 0; shape < starts.size(); ++shape) {
    SCOPED_TRACE(shape);
    base::WallTime wall = kT0;
    base::SteadyTime steady{std::chrono::hours(5)};
    CallTracker tracker(base::Clocks{[&] { return wall; }, [&] { return steady; }});
    std::vector<Call> calls;
    for (const MessagePtr& event : starts[shape]) tracker.Handle(*event, calls);
    steady += GetParam().talk / 2;
    wall += GetParam().talk / 2 + GetParam().step;
    steady += GetParam().talk / 2;
    wall += GetParam().talk / 2;
    tracker.Handle(*ends[shape], calls);
    tracker.Finish(calls);  // an unlink's end is complete with the next event
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].start, kT0);
    EXPECT_EQ(calls[0].duration, GetParam().talk);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStepDuringCall,
                         ::testing::Values(ClockStep{"Back3sDuring3s", -3s, 3s},
                                           ClockStep{"BackAnHourDuring7s", -1h, 7s},
                                           ClockStep{"ForwardADayDuring7s", 24h, 7s},
                                           ClockStep{"NoStepDuring7s", 0s, 7s}),
                         [](const auto& info) { return std::string(info.param.name); });

// A restart of the program during calls: the conversations it kept go on with the next run's
// tracker when the exchange still lists their channels, and are recorded once at their real
// end with their real start; one whose channels are no longer listed is counted lost.
TEST(CallTracker, RestoredConversationsGoOnOrAreLostAsTheListingSays) {
  base::WallTime wall = kT0;
  base::SteadyTime steady{std::chrono::hours(1)};
  const base::Clocks clocks{[&] { return wall; }, [&] { return steady; }};
  std::vector<Call> calls;
  std::vector<LiveCall> kept;
  {
    CallTracker before(clocks);
    for (const MessagePtr& event :
         {Chan("A", "SIP/100-1", "100"), Chan("B", "SIP/200-2", "200"), Link("A", "B"),
          Chan("C", "PJSIP/101-3", "101"), Chan("L1", "Local/201@office-1;1"),
          Chan("L2", "Local/201@office-1;2"), Chan("D", "PJSIP/201-4", "201"), DialBegin("C", "L1"),
          DialBegin("L2", "D"), DialEnd("L2", "D"), Enter("L2", "br2"), Enter("D", "br2"),
          DialEnd("C", "L1"), Enter("C", "br1"), Enter("L1", "br1"), Chan("E", "SIP/102-5", "102"),
          Chan("F", "SIP/202-6", "202"), Link("E", "F")}) {
      before.Handle(*event, calls);
    }
    ASSERT_THAT(calls, IsEmpty());
    kept = before.LiveCalls();
    ASSERT_EQ(kept.size(), 3u);
  }
  // The next run starts 100 s later by the wall clock; its steady clock starts anew.
  wall = kT0 + 100s;
  steady = base::SteadyTime{std::chrono::minutes(3)};
  CallTracker after(clocks);
  after.Restore(kept);
  EXPECT_EQ(after.CallsInProgress(), 3u);
  EXPECT_EQ(after.LiveCalls(), kept);
  after.Resume();
  for (const auto& [id, name] : {std::pair{"A", "SIP/100-1"},
                                 {"B", "SIP/200-2"},
                                 {"C", "PJSIP/101-3"},
                                 {"L1", "Local/201@office-1;1"},
                                 {"L2", "Local/201@office-1;2"},
                                 {"D", "PJSIP/201-4"}}) {
    after.Handle(*Ev("Status", {{"Uniqueid", id}, {"Channel", name}}), calls);
  }
  after.Handle(*Ev("Statuscomplete"), calls);
  EXPECT_EQ(after.CallsLost(), 1u);  // E and F hung up while the program was stopped
  EXPECT_EQ(after.CallsInProgress(), 2u);

  wall += 30s;
  steady += 30s;
  after.Handle(*UnlinkPair("A", "B"), calls);
  after.Handle(*Hangup("D"), calls);
  after.Finish(calls);
  EXPECT_THAT(calls, ::testing::UnorderedElementsAre(Call{"100", kT0, 130s, "200"},
                                                     Call{"101", kT0, 130s, "201"}));
  EXPECT_EQ(after.CallsInProgress(), 0u);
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
  CallTracker tracker(base::Clocks::FollowingWall(clock.Clock()));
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
      ami::Received<Call> r = stage_.output->ReceiveUntil(base::DeadlineAfter(kPatience));
      if (r.status != ami::RecvStatus::kValue) {
        EXPECT_EQ(r.status, ami::RecvStatus::kClosed);
        return calls;
      }
      calls.push_back(*r.value);
    }
  }

  FakeClock clock_;
  ami::ChanPtr<MessagePtr> input_ = ami::MakeChan<MessagePtr>(0);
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
bool InputClosedByTracker(ami::Chan<MessagePtr>& input) {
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
    ami::Chan<MessagePtr>& input;
    ~ReleaseSender() { input.Close(); }
  } release{*input_};
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);

  ami::Received<Call> first = stage_.output->ReceiveUntil(base::DeadlineAfter(kPatience));
  ASSERT_EQ(first.status, ami::RecvStatus::kValue);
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
