#include "ami/keep_alive.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "support/connected_fixture.hpp"

namespace ami {
namespace {

using namespace std::chrono_literals;

constexpr auto kShort = 30ms;  // a wait meant to expire

class KeepAliveTest : public support::ConnectedFixture {
 protected:
  // Starts the stage on `input` (the connection's events by default).
  void Start(base::Nanos idle, base::Nanos wait, base::ChanPtr<MessagePtr> input = nullptr) {
    input_ = input ? input : conn_->Events();
    stage_ = KeepAlive(input_, conn_, StageOptions<KeepAliveOptions>(idle, wait));
  }

  // The next message on the stage's output; empty when the output closed.
  std::optional<MessagePtr> Next() {
    auto r = stage_.output->ReceiveUntil(base::DeadlineAfter(kLong));
    EXPECT_NE(r.status, base::RecvStatus::kTimeout) << "stage output neither delivered nor closed";
    return r.value;
  }

  void TearDown() override { EndStage(stage_); }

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

}  // namespace
}  // namespace ami
