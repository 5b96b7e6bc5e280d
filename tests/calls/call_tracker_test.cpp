// The call tracker: event sequences of every exchange generation and the calls they give,
// and the tracker task between its two queues.
#include "calls/call_tracker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace calls {

using ami::Message;
using ami::MessagePtr;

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
MessagePtr DialEnd(std::string status, std::string id, std::string dest_id, std::string ext,
                   std::string connected, std::string dest_number = "<unknown>") {
  return Ev("Dialend", {{"Dialstatus", std::move(status)},
                        {"Uniqueid", std::move(id)},
                        {"Destuniqueid", std::move(dest_id)},
                        {"Calleridnum", std::move(ext)},
                        {"Connectedlinenum", std::move(connected)},
                        {"Destcalleridnum", std::move(dest_number)}});
}
MessagePtr Answer(std::string id, std::string dest_id, std::string ext, std::string connected) {
  return DialEnd("ANSWER", std::move(id), std::move(dest_id), std::move(ext), std::move(connected));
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

std::vector<Call> Track(const std::vector<MessagePtr>& events) {
  FakeClock clock;
  CallTracker tracker(clock.Clock());
  std::vector<Call> calls;
  for (std::size_t i = 0; i < events.size(); ++i) {
    clock.Set(kT0 + std::chrono::seconds(i));
    if (std::optional<Call> call = tracker.Handle(*events[i])) calls.push_back(*call);
  }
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
        Case{"NewChannelForNumberDropsCall",
             {NewChannel("100", "A"), Answered("A"), NewChannel("100", "B"), Unlink("A", "200")},
             {}},
        Case{"RepeatedNewChannelDropsCall",
             {NewChannel("100", "A"), Answered("A"), NewChannel("100", "A"), Unlink("A", "200"),
              Answered("A"), Unlink("A", "201")},
             {{"100", 4, 5, "201"}}},
        Case{"NewChannelOfOtherNumberOnSameChannelKeepsCall",
             {NewChannel("100", "A"), Answered("A"), NewChannel("101", "A"), Unlink("A", "200")},
             {{"100", 1, 3, "200"}}},
        Case{"NumberLeavingSharedChannelDropsCallAndLeavesOtherHolder",
             {NewChannel("100", "A"), NewChannel("101", "A"), Answered("A"), NewChannel("101", "B"),
              Unlink("A", "200"), Answered("A"), Unlink("A", "201"), Answered("B"),
              Unlink("B", "202")},
             {{"100", 5, 6, "201"}, {"101", 7, 8, "202"}}},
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

// Asterisk 12 and later: DialEnd with ANSWER, then BridgeLeave or Hangup.
INSTANTIATE_TEST_SUITE_P(
    DialEnd, CallTrackerTable,
    ::testing::Values(
        Case{"EndsAtBridgeLeaveOfDiallingChannel",
             {Answer("A", "B", "100", "200"), BridgeLeave("A")},
             {{"100", 0, 1, "200"}}},
        Case{"EndsAtHangupOfAnsweredChannel",
             {Answer("A", "B", "100", "200"), Hangup("B")},
             {{"100", 0, 1, "200"}}},
        Case{"OnlyTheFirstEndCounts",
             {Answer("A", "B", "100", "200"), Hangup("C"), BridgeLeave("B"), BridgeLeave("A"),
              Hangup("B"), Hangup("A")},
             {{"100", 0, 2, "200"}}},
        Case{"RepeatedDialEndRestartsCall",
             {Answer("A", "B", "100", "200"), Answer("A", "B", "100", "200"), Hangup("A")},
             {{"100", 1, 2, "200"}}},
        Case{"DialEndNamingOneChannelReplacesAndForgetsTheOther",
             {Answer("A", "B", "100", "200"), Answer("C", "A", "101", "201"), Hangup("B"),
              Hangup("C")},
             {{"101", 1, 3, "201"}}},
        Case{"DialEndJoiningTwoCallsReplacesBoth",
             {Answer("A", "B", "100", "200"), Answer("C", "D", "101", "201"),
              Answer("B", "D", "102", "202"), Hangup("A"), Hangup("C"), Hangup("D")},
             {{"102", 2, 5, "202"}}},
        Case{"DestFromDestcalleridnumWhenConnectedUnknown",
             {DialEnd("ANSWER", "A", "B", "100", "<unknown>", "201"), Hangup("A")},
             {{"100", 0, 1, "201"}}},
        Case{"DestFromDestcalleridnumWhenConnectedEmpty",
             {DialEnd("ANSWER", "A", "B", "100", "", "201"), Hangup("A")},
             {{"100", 0, 1, "201"}}},
        Case{"DestEmptyWhenBothUnknown",
             {DialEnd("ANSWER", "A", "B", "100", "<unknown>", "<unknown>"), Hangup("A")},
             {{"100", 0, 1, ""}}},
        Case{"DestEmptyWhenBothAbsent",
             {Ev("Dialend", {{"Dialstatus", "ANSWER"},
                             {"Uniqueid", "A"},
                             {"Destuniqueid", "B"},
                             {"Calleridnum", "100"}}),
              Hangup("B")},
             {{"100", 0, 1, ""}}},
        Case{"OtherStatusesIgnored",
             {DialEnd("BUSY", "A", "B", "100", "200"), DialEnd("NOANSWER", "A", "B", "100", "200"),
              DialEnd("CANCEL", "A", "B", "100", "200"), DialEnd("answer", "A", "B", "100", "200"),
              DialEnd("", "A", "B", "100", "200"), Hangup("A"), Hangup("B")},
             {}},
        Case{"DialEndWithoutDiallingChannelIgnored",
             {Ev("Dialend",
                 {{"Dialstatus", "ANSWER"}, {"Destuniqueid", "B"}, {"Destcalleridnum", "200"}}),
              Hangup("B")},
             {}},
        Case{"DialEndWithoutAnsweredChannelIgnored",
             {Answer("A", "", "100", "200"), Hangup("A")},
             {}},
        Case{"DialEndWithoutCallerNumberIgnoredAndReplacesNothing",
             {Answer("A", "B", "100", "200"), Answer("A", "B", "", "201"), Hangup("A")},
             {{"100", 0, 2, "200"}}},
        Case{"OverlappingCalls",
             {Answer("A", "B", "100", "200"), Answer("C", "D", "101", "201"), Hangup("X"),
              Hangup("D"), BridgeLeave("A"), Hangup("C"), Hangup("B")},
             {{"101", 1, 3, "201"}, {"100", 0, 4, "200"}}},
        Case{"SameChannelTwice",
             {Answer("A", "A", "100", "200"), Hangup("A"), Hangup("A")},
             {{"100", 0, 1, "200"}}},
        Case{"ChannelReusedForNextCall",
             {Answer("A", "B", "100", "200"), Hangup("A"), Answer("A", "C", "100", "201"),
              BridgeLeave("C")},
             {{"100", 0, 1, "200"}, {"100", 2, 3, "201"}}},
        // The two shapes keep to their own events: a Hangup does not end a call started by a
        // Newstate, and an Unlink does not end a call started by a DialEnd.
        Case{"ShapesKeepApart",
             {NewChannel("100", "A"), Answered("A"), Hangup("A"), BridgeLeave("A"),
              Unlink("A", "200"), Answer("C", "D", "101", "201"), Unlink("C", "202"), Hangup("D")},
             {{"100", 1, 4, "200"}, {"101", 5, 7, "201"}}}),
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
  tracker.Handle(*Answer("A", "B", "100", "200"));
  clock.Set(kT0 - 3s);
  std::optional<Call> call = tracker.Handle(*Hangup("A"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->duration, -3s);
}

TEST(CallTracker, FinishedCallsLeaveNothingBehind) {
  CallTracker tracker;
  for (int i = 0; i < 1000; ++i) {
    const std::string a = "A" + std::to_string(i), b = "B" + std::to_string(i);
    tracker.Handle(*Answer(a, b, "100", "200"));
    ASSERT_TRUE(tracker.Handle(*(i % 2 ? Hangup(b) : BridgeLeave(a))));
  }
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
  base::Stage<Call> stage_ = MonitorCalls(input_, clock_.Clock());
};

TEST_F(TaskFixture, ScriptedCallGivesOneCallAndInputCloseClosesOutput) {
  EXPECT_EQ(stage_.output->Capacity(), kCallsCapacity);
  Step(kT0, NewChannel("100", "A"));
  Step(kT0 + 2s, Answered("A"));
  Step(kT0 + 7500ms, Unlink("A", "200"));
  Step(kT0 + 9s, Answer("C", "D", "101", "201"));
  Step(kT0 + 10s, Hangup("D"));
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
