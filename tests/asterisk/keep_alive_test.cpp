#include "asterisk/keep_alive.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "support/capturing_console.hpp"
#include "support/fake_exchange.hpp"

namespace asterisk {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = 10s;    // a wait that must not expire in a passing test
constexpr auto kShort = 30ms;  // a wait meant to expire

class KeepAliveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnOptions options;
    options.console = &console_;
    auto c = NewConn(exchange_.Address(), options);
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = *c;
    ASSERT_TRUE(exchange_.Accept());
  }

  // Starts the stage on `input` (the connection's events by default).
  void Start(base::Nanos idle, base::Nanos wait, base::ChanPtr<MessagePtr> input = nullptr) {
    input_ = input ? input : conn_->Events();
    KeepAliveOptions options;
    options.idle_period = idle;
    options.ping_wait = wait;
    options.console = &console_;
    stage_ = KeepAlive(input_, conn_, options);
  }

  // The next message on the stage's output; empty when the output closed.
  std::optional<MessagePtr> Next() {
    auto r = stage_.output->ReceiveUntil(base::DeadlineAfter(kLong));
    EXPECT_NE(r.status, base::RecvStatus::kTimeout) << "stage output neither delivered nor closed";
    return r.value;
  }

  // Receives a ping at the exchange and returns its ActionID.
  std::string ExpectPing() {
    auto m = exchange_.Receive(kLong);
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    if (!m) return {};
    EXPECT_EQ((*m)->Type, "Action");
    EXPECT_EQ((*m)->Value, "Ping");
    EXPECT_EQ((*m)->Params->size(), 1u);  // only the ActionID
    return std::string((*m)->Param("Actionid"));
  }

  void TearDown() override {
    if (stage_.output) {
      stage_.output->Close();
      exchange_.CloseSession();
      if (stage_.task.joinable()) stage_.task.join();
    }
  }

  support::CapturingConsole console_;
  support::FakeExchange exchange_;
  std::shared_ptr<Conn> conn_;
  base::ChanPtr<MessagePtr> input_;
  base::Stage<MessagePtr> stage_;
};

TEST_F(KeepAliveTest, PassesMessagesOnInOrderAndEndsWithItsInput) {
  Start(kLong, kLong);
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(exchange_.SendEvent("Newstate", {{"N", std::to_string(i)}}));
  }
  for (int i = 0; i < 25; ++i) {
    auto m = Next();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->Param("N"), std::to_string(i));
  }
  exchange_.CloseSession();
  EXPECT_EQ(Next(), std::nullopt);
  EXPECT_EQ(console_.Text(), "");
  EXPECT_FALSE(exchange_.Receive(kShort));  // no ping was ever sent
}

TEST_F(KeepAliveTest, AnsweredPingRestartsTheIdleWait) {
  // Every kind of answer counts: with ActionID, the pong fallback without it, an error.
  Start(20ms, kLong);
  std::string previous;
  for (const char* answer : {"with id", "pong without id", "error", "with id"}) {
    SCOPED_TRACE(answer);
    const std::string id = ExpectPing();
    ASSERT_FALSE(id.empty());
    EXPECT_NE(id, previous);  // a fresh ping message every time
    previous = id;
    const std::string_view a = answer;
    bool sent = false;
    if (a == "with id") sent = exchange_.SendPong(id);
    if (a == "pong without id") sent = exchange_.SendPong("");
    if (a == "error") sent = exchange_.SendResponse("Error", id, {{"Message", "x"}});
    ASSERT_TRUE(sent);
  }
  // Had an answer not ended the ping wait (kLong), no further ping would come in time.
  ExpectPing();
  EXPECT_EQ(console_.Count("Ping timeout"), 0);
}

TEST_F(KeepAliveTest, UnansweredPingPrintsTimeoutOnceAndClosesBothEnds) {
  Start(20ms, kShort);
  ExpectPing();
  EXPECT_EQ(Next(), std::nullopt);
  stage_.task.join();
  EXPECT_EQ(console_.Text().substr(console_.Text().find("Ping timeout")), "Ping timeout\n");
  EXPECT_EQ(console_.Count("Ping timeout"), 1);
  EXPECT_TRUE(input_->Closed());
}

TEST_F(KeepAliveTest, MessageDuringPingWaitClearsIt) {
  Start(50ms, kLong);
  ExpectPing();  // never answered
  ASSERT_TRUE(exchange_.SendEvent("Newchannel"));
  auto m = Next();
  ASSERT_TRUE(m && *m);
  // Still alive: after another silence the next ping comes, long before the first wait ends.
  ExpectPing();
  EXPECT_EQ(console_.Count("Ping timeout"), 0);
}

TEST_F(KeepAliveTest, ConnectionLostWhilePingPendingEndsSilently) {
  auto input = base::MakeChan<MessagePtr>(0);  // stays open: only the ping's queue can end it
  Start(20ms, kLong, input);
  ExpectPing();
  exchange_.CloseSession();
  EXPECT_EQ(Next(), std::nullopt);
  stage_.task.join();
  EXPECT_EQ(console_.Text().find("Ping timeout"), std::string::npos);
  EXPECT_TRUE(input->Closed());
}

TEST_F(KeepAliveTest, PingThatCannotBeSentEndsSilently) {
  ASSERT_TRUE(conn_->Close());
  for (;;) {  // wait for the reader's end steps: Events closes
    auto e = conn_->Events()->ReceiveUntil(base::DeadlineAfter(kLong));
    ASSERT_NE(e.status, base::RecvStatus::kTimeout);
    if (e.status == base::RecvStatus::kClosed) break;
  }
  auto input = base::MakeChan<MessagePtr>(0);
  Start(1ms, kLong, input);
  EXPECT_EQ(Next(), std::nullopt);
  EXPECT_EQ(console_.Text().find("Ping timeout"), std::string::npos);
}

TEST_F(KeepAliveTest, InputClosedAtOnce) {
  auto input = base::MakeChan<MessagePtr>(0);
  input->Close();
  Start(kLong, kLong, input);
  EXPECT_EQ(Next(), std::nullopt);
  EXPECT_EQ(console_.Text(), "");
  EXPECT_FALSE(exchange_.Receive(kShort));
}

TEST_F(KeepAliveTest, ClosedOutputReleasesAProducerBlockedOnTheInput) {
  auto input = base::MakeChan<MessagePtr>(0);
  Start(kLong, kLong, input);
  auto msg = std::make_shared<const Message>();
  ASSERT_TRUE(input->Send(msg));  // taken by the stage, which now waits on its output
  auto producer = std::async(std::launch::async, [&] { return input->Send(msg); });
  stage_.output->Close();  // the next stage goes away
  EXPECT_FALSE(producer.get());
}

// The keep-alive with the call tracker on one task: it must behave as KeepAlive followed by
// MonitorCalls.
class KeepAliveTrackerTest : public KeepAliveTest {
 protected:
  void StartTracker(base::Nanos idle, base::Nanos wait, base::ChanPtr<MessagePtr> input = nullptr) {
    input_ = input ? input : conn_->Events();
    KeepAliveOptions options;
    options.idle_period = idle;
    options.ping_wait = wait;
    options.console = &console_;
    tracker_ = KeepAliveTracker(input_, conn_, options, [this] { return Now(); });
  }

  base::WallTime Now() const { return now_; }

  std::optional<Call> NextCall() {
    auto r = tracker_.output->ReceiveUntil(base::DeadlineAfter(kLong));
    EXPECT_NE(r.status, base::RecvStatus::kTimeout) << "calls neither delivered nor closed";
    return r.value;
  }

  // Sends an answered call of the DialEnd shape from `ext`, then its hang-up.
  void SendCall(const std::string& ext, const std::string& id) {
    ASSERT_TRUE(exchange_.SendEvent("Newchannel", {{"Calleridnum", ext}, {"Uniqueid", id}}));
    ASSERT_TRUE(exchange_.SendEvent("DialEnd", {{"Dialstatus", "ANSWER"},
                                                {"Uniqueid", id},
                                                {"Destuniqueid", id + "-b"},
                                                {"Calleridnum", ext},
                                                {"Connectedlinenum", "200"}}));
    ASSERT_TRUE(exchange_.SendEvent("Hangup", {{"Uniqueid", id}}));
  }

  void TearDown() override {
    if (tracker_.output) {
      tracker_.output->Close();
      exchange_.CloseSession();
      if (tracker_.task.joinable()) tracker_.task.join();
    }
    KeepAliveTest::TearDown();
  }

  const base::WallTime now_{std::chrono::seconds(1'700'000'000)};  // a clock that stands still
  base::Stage<Call> tracker_;
};

TEST_F(KeepAliveTrackerTest, ScriptedCallBecomesOneCallAndTheEndClosesBothEnds) {
  StartTracker(kLong, kLong);
  const base::WallTime start = Now();
  SendCall("100", "A");
  exchange_.CloseSession();
  auto call = NextCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Ext, "100");
  EXPECT_EQ(call->Dest, "200");
  EXPECT_EQ(call->Start, start);
  EXPECT_EQ(NextCall(), std::nullopt);  // the end of the connection closes the calls
  tracker_.task.join();
  EXPECT_TRUE(input_->Closed());
  EXPECT_EQ(console_.Text(), "");
}

TEST_F(KeepAliveTrackerTest, PingsWhileIdleAndTimesOutLikeTheKeepAlive) {
  StartTracker(20ms, kShort);
  ExpectPing();
  EXPECT_EQ(NextCall(), std::nullopt);
  tracker_.task.join();
  EXPECT_EQ(console_.Count("Ping timeout"), 1);
  EXPECT_TRUE(input_->Closed());
}

TEST_F(KeepAliveTrackerTest, ConsumerClosingTheCallsEndsTheStageWhileIdle) {
  // No event, no ping due: only the close of the calls can end it.
  auto input = base::MakeChan<MessagePtr>(0);
  StartTracker(kLong, kLong, input);
  tracker_.output->Close();
  tracker_.task.join();
  EXPECT_TRUE(input->Closed());  // a producer handing it a message is released
  EXPECT_FALSE(input->Send(std::make_shared<const Message>()));
}

TEST_F(KeepAliveTrackerTest, ConsumerClosingTheCallsEndsTheStageUnderAStreamOfEvents) {
  // Events that complete no call keep coming; the stage still notices the closed output.
  auto input = base::MakeChan<MessagePtr>(0);
  StartTracker(kLong, kLong, input);
  Message m;
  m.Type = "Event";
  m.Value = "Newstate";
  auto event = std::make_shared<const Message>(m);
  ASSERT_TRUE(input->Send(event));
  tracker_.output->Close();
  while (input->Send(event)) {
  }
  tracker_.task.join();
}

TEST_F(KeepAliveTrackerTest, FullCallsQueueHoldsTheStageBackWithoutPinging) {
  // Nobody takes the calls: after kCallsCapacity calls the stage waits on its output, and
  // neither pings nor times out meanwhile, however short the idle period.
  auto input = base::MakeChan<MessagePtr>(0);
  StartTracker(20ms, kShort, input);
  auto ev = [](std::string_view name, support::ParamList params) {
    return std::make_shared<const Message>(support::MakeEvent(name, params));
  };
  for (std::size_t i = 0; i <= kCallsCapacity; ++i) {
    const std::string id = "C" + std::to_string(i);
    ASSERT_TRUE(input->Send(ev("Dialend", {{"Dialstatus", "ANSWER"},
                                           {"Uniqueid", id},
                                           {"Destuniqueid", id + "b"},
                                           {"Calleridnum", "100"},
                                           {"Connectedlinenum", "200"}})));
    ASSERT_TRUE(input->Send(ev("Hangup", {{"Uniqueid", id}})));
  }
  // The last hangup's call does not fit: the stage is held in its hand-on. Any ping sent
  // in the meantime would reach the exchange.
  EXPECT_FALSE(exchange_.Receive(kShort * 3));
  for (std::size_t i = 0; i <= kCallsCapacity; ++i) ASSERT_TRUE(NextCall());
  ExpectPing();  // free again: the idle wait runs
}

}  // namespace
}  // namespace asterisk
