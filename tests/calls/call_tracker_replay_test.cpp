// Recorded traffic of real exchanges (Asterisk 1.4, 1.8, 11 and 20 with SIP desk phones, 22
// with Local channels), replayed over a real socket through the whole chain (fake exchange ->
// Conn -> keep-alive -> tracker), gives exactly the records each recording must give.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "ami/conn.hpp"
#include "calls/call_tracker.hpp"
#include "support/call_stage.hpp"
#include "support/capturing_console.hpp"
#include "support/event_queue.hpp"
#include "support/fake_exchange.hpp"
#include "support/recording.hpp"

namespace support {
void PrintTo(const RecordingCase& c, std::ostream* os) { *os << c.name; }
}  // namespace support

namespace calls {

using ami::Conn;
using ami::ConnOptions;
using ami::kIdlePeriod;
using ami::kPingWait;
using ami::MessagePtr;
using ami::NewConn;
using support::CallStage;
using support::MonitorCalls;

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // a generous bound for waits that must succeed

// A replay's clock: every reading is one second after the previous one, so a call's duration
// is positive exactly when its end was handled after its start.
class SteppingClock {
 public:
  base::WallClock Clock() {
    return [this] { return base::WallTime(std::chrono::seconds(++readings_)); };
  }

 private:
  std::atomic<long long> readings_{1'797'452'719};  // the first reading is one later
};

// The whole chain over a logged-in connection to a scripted exchange.
class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnOptions conn_options;
    conn_options.console = &console_;
    base::Result<std::shared_ptr<Conn>> conn = NewConn(exchange_.Address(), conn_options);
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = *conn;
    ASSERT_TRUE(exchange_.Accept());

    std::future<base::Status> login =
        std::async(std::launch::async, [&] { return conn_->Login("tester", "secret", "call"); });
    base::Result<MessagePtr> sent = exchange_.ReceiveLogin();
    ASSERT_TRUE(sent) << sent.error().Text();
    ASSERT_TRUE(exchange_.SendResponse("Success", (*sent)->Param("Actionid"),
                                       {{"Message", "Authentication accepted"}}));
    ASSERT_EQ(login.wait_for(kPatience), std::future_status::ready);
    ASSERT_TRUE(login.get());
  }

  void Start(base::Nanos idle_period = kIdlePeriod, base::Nanos ping_wait = kPingWait) {
    events_ = support::WatchEvents(*conn_, idle_period, ping_wait);
    tracker_ = MonitorCalls(events_, clock_.Clock());
  }

  // Every call the tracker emits until its output closes.
  std::vector<Call> Calls() {
    std::vector<Call> calls;
    for (;;) {
      ami::Received<Call> r = tracker_.output->ReceiveUntil(base::DeadlineAfter(kPatience));
      EXPECT_NE(r.status, ami::RecvStatus::kTimeout) << "the tracker's output never closed";
      if (r.status != ami::RecvStatus::kValue) return calls;
      calls.push_back(*r.value);
    }
  }

  // Whatever happened, the stages end before they are joined.
  void TearDown() override {
    if (tracker_.output) tracker_.output->Close();
    if (conn_) (void)conn_->Close();
  }

  support::CapturingConsole console_;
  support::FakeExchange exchange_;
  std::shared_ptr<Conn> conn_;
  SteppingClock clock_;
  ami::ChanPtr<MessagePtr> events_;
  support::Stage<Call> tracker_;
};

TEST_F(Chain, ScriptedUnlinkCallGivesOneCall) {
  Start();
  // Keys in the exchange's own spelling; the tracker sees them in canonical form.
  ASSERT_TRUE(exchange_.SendEvent(
      "Newchannel", {{"Channel", "SIP/100-0001"}, {"CallerIDNum", "100"}, {"Uniqueid", "A"}}));
  ASSERT_TRUE(exchange_.SendEvent("Newstate", {{"Channel", "SIP/100-0001"},
                                               {"ChannelState", "6"},
                                               {"ChannelStateDesc", "Up"},
                                               {"Uniqueid", "A"}}));
  ASSERT_TRUE(exchange_.SendEvent(
      "Unlink",
      {{"UniqueID1", "A"}, {"Uniqueid2", "B"}, {"CallerID1", "100"}, {"CallerID2", "200"}}));
  exchange_.CloseSession();
  const base::WallTime answered = base::WallTime(std::chrono::seconds(1'797'452'720));
  EXPECT_THAT(Calls(), ::testing::ElementsAre(Call{"100", answered, 1s, "200"}));
}

TEST_F(Chain, SilentExchangeEndsInPingTimeoutAndClosedOutput) {
  Start(20ms, 20ms);
  ASSERT_TRUE(exchange_.Receive(kPatience));  // the ping, left unanswered
  EXPECT_THAT(Calls(), ::testing::IsEmpty());
  EXPECT_EQ(console_.Count("Ping timeout\n"), 1);
}

// Every recording of tests/fixtures/records.tsv, replayed over the socket in one piece; the
// test takes the events off the connection itself and hands each to the tracker at the
// time it arrived at the recording client, so the recordings' minutes take milliseconds.
class Replay : public Chain, public ::testing::WithParamInterface<support::RecordingCase> {};

// The calls a recording gives, and the calls still in progress after its last event.
struct Replayed {
  std::vector<Call> calls;
  std::size_t in_progress = 0;
};

TEST_P(Replay, GivesItsRecords) {
  const std::vector<support::RecordedMessage> recording = support::LoadRecording(GetParam().name);
  ASSERT_FALSE(recording.empty()) << "fixture missing: " << GetParam().name;
  events_ = support::WatchEvents(*conn_);

  // The greeting and the login response are the test's own login's; the events follow.
  std::string events;
  std::vector<base::WallTime> arrivals;
  for (std::size_t i = 1; i < recording.size(); ++i) {
    if (!support::IsEvent(recording[i])) continue;
    events += recording[i].bytes;
    // Without a pace, a second between events keeps durations positive.
    arrivals.push_back(recording[i].arrived.value_or(base::WallTime(std::chrono::seconds(i))));
  }
  ASSERT_TRUE(exchange_.SendRaw(events));
  exchange_.CloseSession();

  base::WallTime now{};
  ami::ChanPtr<Call> unused = ami::MakeChan<Call>(0);
  Replayed replayed;
  CallStage stage(
      unused, [&now] { return now; },
      [&replayed](Call&& call) { replayed.calls.push_back(std::move(call)); });
  std::size_t handed = 0;
  for (;;) {
    ami::Received<MessagePtr> r = events_->ReceiveUntil(base::DeadlineAfter(kPatience));
    ASSERT_NE(r.status, ami::RecvStatus::kTimeout) << "the connection never ended";
    if (r.status != ami::RecvStatus::kValue) break;
    ASSERT_LT(handed, arrivals.size());
    now = arrivals[handed++];
    stage(std::move(*r.value));
  }
  stage.Finish();
  replayed.in_progress = stage.Tracker().CallsInProgress();
  EXPECT_EQ(handed, arrivals.size()) << "events lost on the way";

  std::vector<Call> unmatched = replayed.calls;
  for (const support::ExpectedRecord& want : GetParam().records) {
    auto match = std::find_if(unmatched.begin(), unmatched.end(), [&](const Call& call) {
      if (call.ext != want.caller || call.dest != want.other) return false;
      const double seconds = std::chrono::duration<double>(call.duration).count();
      return want.seconds ? std::abs(seconds - *want.seconds) <= 1.0 : seconds > 0;
    });
    if (match == unmatched.end()) {
      ADD_FAILURE() << "no record " << want.caller << " -> " << want.other << ", "
                    << (want.seconds ? std::to_string(*want.seconds) : "any") << " s";
    } else {
      unmatched.erase(match);
    }
  }
  for (const Call& call : unmatched) {
    ADD_FAILURE() << "extra record " << call.ext << " -> " << call.dest << ", "
                  << std::chrono::duration<double>(call.duration).count() << " s";
  }
  EXPECT_EQ(replayed.in_progress, 0u) << "calls left in progress after the recording";
  EXPECT_EQ(console_.Count("Ping timeout"), 0);
}

// A test name from the recording's path: its letters and digits.
std::string RecordingName(const ::testing::TestParamInfo<support::RecordingCase>& info) {
  std::string name;
  for (char c : info.param.name.substr(0, info.param.name.rfind('.'))) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Recordings, Replay, ::testing::ValuesIn(support::LoadRecordingCases()),
                         RecordingName);

}  // namespace
}  // namespace calls
