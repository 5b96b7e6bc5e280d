// Recorded traffic of real exchanges (Asterisk 22 with Local channels, Asterisk 11 with SIP
// desk phones), replayed over a real socket through the whole chain (fake exchange -> Conn ->
// keep-alive -> tracker), gives one call per answered call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "ami/conn.hpp"
#include "ami/keep_alive.hpp"
#include "calls/call_tracker.hpp"
#include "support/capturing_console.hpp"
#include "support/fake_exchange.hpp"

namespace calls {

using ami::Conn;
using ami::ConnOptions;
using ami::KeepAlive;
using ami::KeepAliveOptions;
using ami::kIdlePeriod;
using ami::kPingWait;
using ami::MessagePtr;
using ami::NewConn;

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // a generous bound for waits that must succeed

// `path` is relative to the fixtures folder and names the exchange's version folder.
std::string ReadFixture(const std::string& path) {
  std::ifstream in(std::string(BELVORAN_FIXTURES) + "/" + path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The recording without its greeting and login response: the test logs in itself first.
std::string EventsOf(const std::string& recording) {
  const std::size_t end_of_login = recording.find("\r\n\r\n");
  if (end_of_login == std::string::npos) return {};
  return recording.substr(end_of_login + 4);
}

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
    KeepAliveOptions options;
    options.idle_period = idle_period;
    options.ping_wait = ping_wait;
    options.console = &console_;
    keep_alive_ = KeepAlive(conn_->Events(), conn_, options);
    tracker_ = MonitorCalls(keep_alive_.output, clock_.Clock());
  }

  // Every call the tracker emits until its output closes.
  std::vector<Call> Calls() {
    std::vector<Call> calls;
    for (;;) {
      base::Received<Call> r = tracker_.output->ReceiveUntil(base::DeadlineAfter(kPatience));
      EXPECT_NE(r.status, base::RecvStatus::kTimeout) << "the tracker's output never closed";
      if (r.status != base::RecvStatus::kValue) return calls;
      calls.push_back(*r.value);
    }
  }

  // Whatever happened, the stages end before they are joined.
  void TearDown() override {
    if (tracker_.output) tracker_.output->Close();
    if (keep_alive_.output) keep_alive_.output->Close();
    if (conn_) (void)conn_->Close();
  }

  support::CapturingConsole console_;
  support::FakeExchange exchange_;
  std::shared_ptr<Conn> conn_;
  SteppingClock clock_;
  base::Stage<MessagePtr> keep_alive_;
  base::Stage<Call> tracker_;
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

struct Want {
  std::string ext;
  std::string dest;
};

struct Recording {
  std::string folder;  // the exchange's version folder under the fixtures
  std::string file;
  std::vector<Want> calls;
};

void PrintTo(const Recording& r, std::ostream* os) { *os << r.folder << "/" << r.file; }

// A test name from the recording's file name: its letters and digits before the extension.
std::string RecordingName(const ::testing::TestParamInfo<Recording>& info) {
  std::string name;
  for (char c : info.param.file.substr(0, info.param.file.find('.'))) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

class Replay : public Chain, public ::testing::WithParamInterface<Recording> {};

TEST_P(Replay, GivesOneCallPerAnsweredCall) {
  const std::string path = GetParam().folder + "/" + GetParam().file;
  const std::string events = EventsOf(ReadFixture(path));
  ASSERT_FALSE(events.empty()) << "fixture missing: " << path;
  Start();

  // The whole recording at once, then the end of the connection, which travels down the chain
  // and closes the tracker's output after the last call.
  ASSERT_TRUE(exchange_.SendRaw(events));
  exchange_.CloseSession();
  const std::vector<Call> calls = Calls();

  ASSERT_EQ(calls.size(), GetParam().calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].ext, GetParam().calls[i].ext) << "call " << i;
    EXPECT_EQ(calls[i].dest, GetParam().calls[i].dest) << "call " << i;
    EXPECT_GT(calls[i].duration, 0s) << "call " << i;
    if (i > 0) {
      EXPECT_LT(calls[i - 1].start, calls[i].start);
    }
  }
  EXPECT_EQ(console_.Count("Ping timeout"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Asterisk22, Replay,
    ::testing::Values(
        Recording{"asterisk-22", "call-answered-callee-hangs-up.raw", {{"100", "200"}}},
        Recording{"asterisk-22", "events-on-call-answered-callee-hangs-up.raw", {{"100", "200"}}},
        Recording{"asterisk-22", "calls-overlapping.raw", {{"100", "200"}, {"101", "201"}}},
        Recording{"asterisk-22", "call-busy.raw", {}},
        Recording{"asterisk-22", "call-noanswer.raw", {}}),
    RecordingName);

INSTANTIATE_TEST_SUITE_P(
    Asterisk11, Replay,
    ::testing::Values(
        Recording{"asterisk-11", "call-answered-callee-hangs-up.raw", {{"100", "200"}}},
        Recording{"asterisk-11", "call-answered-caller-hangs-up.raw", {{"100", "201"}}},
        Recording{"asterisk-11", "calls-overlapping.raw", {{"100", "200"}, {"101", "201"}}},
        Recording{"asterisk-11", "call-busy.raw", {}},
        Recording{"asterisk-11", "call-noanswer.raw", {}}),
    RecordingName);

}  // namespace
}  // namespace calls
