// The keep-alive on the connection's loop: pings after a silence, the answer or any message
// ends the wait, "Ping timeout" ends the connection.
#include <gtest/gtest.h>

#include <string>

#include "ami/conn.hpp"
#include "support/connected_fixture.hpp"
#include "support/event_queue.hpp"

namespace ami {
namespace {

using namespace std::chrono_literals;

constexpr auto kShort = 30ms;  // a wait meant to expire

class KeepAliveTest : public support::ConnectedFixture {
 protected:
  void Start(base::Nanos idle, base::Nanos wait) {
    events_ = support::WatchEvents(*conn_, idle, wait);
  }

  // The next event; empty once the connection has ended.
  std::optional<MessagePtr> Next() {
    auto r = events_->ReceiveUntil(base::DeadlineAfter(kLong));
    EXPECT_NE(r.status, ami::RecvStatus::kTimeout) << "events neither delivered nor closed";
    return r.value;
  }

  ami::ChanPtr<MessagePtr> events_;
};

TEST_F(KeepAliveTest, PassesEventsOnInOrderAndEndsWithTheConnection) {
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

TEST_F(KeepAliveTest, UnansweredPingPrintsTimeoutOnceAndEndsTheConnection) {
  Start(20ms, kShort);
  ExpectPing();
  EXPECT_EQ(Next(), std::nullopt);
  EXPECT_EQ(console_.Text().substr(console_.Text().find("Ping timeout")), "Ping timeout\n");
  EXPECT_EQ(console_.Count("Ping timeout"), 1);
  EXPECT_TRUE(exchange_.WaitSessionEnded());
  EXPECT_TRUE(conn_->Ended());
  // The end's cause is the ping, not the read that the close then cut short.
  const base::MaybeError cause = conn_->EndCause();
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause->Kind(), base::ErrorKind::kPingTimeout);
  EXPECT_EQ(cause->Text(), "the exchange did not answer a ping within 30 ms");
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
  Start(20ms, kLong);
  ExpectPing();
  exchange_.CloseSession();
  EXPECT_EQ(Next(), std::nullopt);
  EXPECT_EQ(console_.Text().find("Ping timeout"), std::string::npos);
  ASSERT_TRUE(conn_->EndCause().has_value());
  EXPECT_EQ(conn_->EndCause()->Kind(), base::ErrorKind::kPeerClosed);
}

TEST_F(KeepAliveTest, WatchingAnEndedConnectionOnlyEndsIt) {
  ASSERT_TRUE(conn_->Close());
  Start(1ms, kLong);
  EXPECT_EQ(Next(), std::nullopt);
  EXPECT_EQ(console_.Text().find("Ping timeout"), std::string::npos);
  EXPECT_TRUE(exchange_.WaitSessionEnded());
}

}  // namespace
}  // namespace ami
