#include "service/pipeline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/connected_fixture.hpp"

namespace service {

using ami::Message;
using ami::MessagePtr;
using calls::Call;

namespace {

using namespace std::chrono_literals;

constexpr auto kShort = 30ms;  // a wait meant to expire

// The call tracker on the connection's loop, with the keep-alive beside it.
class FollowCallsTest : public support::ConnectedFixture {
 protected:
  // The connection stamps events, and so times calls, by the test's clock.
  FollowCallsTest() {
    conn_clocks_ = base::Clocks::FollowingWall([this] { return Now(); });
  }

  void Start(base::Nanos idle, base::Nanos wait) {
    PipelineOptions options;
    options.idle_period = idle;
    options.ping_wait = wait;
    options.console = &console_;
    // The queue, not the fixture: the connection's loop may end after the fixture's members.
    options.on_call = [calls = calls_](Call&& call) { (void)calls->TrySend(std::move(call)); };
    options.on_end = [calls = calls_] { calls->Close(); };
    FollowCalls(*conn_, std::move(options), base::Clocks::FollowingWall([this] { return Now(); }));
  }

  base::WallTime Now() const { return now_; }

  std::optional<Call> NextCall() {
    auto r = calls_->ReceiveUntil(base::DeadlineAfter(kLong));
    EXPECT_NE(r.status, ami::RecvStatus::kTimeout) << "calls neither delivered nor closed";
    return r.value;
  }

  // The events of an answered call between `ext` and 200 on two channels `id` and `id`-b, as
  // Asterisk 12 and later send them (canonical names: the stage may take them unparsed), up
  // to the hang-up of `id`.
  static std::vector<Message> CallEvents(const std::string& ext, const std::string& id) {
    const std::string other = id + "-b", bridge = "x" + id;
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const std::pair<std::string, Fields> events[] = {
        {"Newchannel",
         {{"Channel", "PJSIP/" + ext + "-1"}, {"Calleridnum", ext}, {"Uniqueid", id}}},
        {"Newchannel", {{"Channel", "PJSIP/200-2"}, {"Calleridnum", "200"}, {"Uniqueid", other}}},
        {"Dialbegin", {{"Uniqueid", id}, {"Destuniqueid", other}}},
        {"Dialend", {{"Dialstatus", "ANSWER"}, {"Uniqueid", id}, {"Destuniqueid", other}}},
        {"Bridgeenter", {{"Uniqueid", other}, {"Bridgeuniqueid", bridge}}},
        {"Bridgeenter", {{"Uniqueid", id}, {"Bridgeuniqueid", bridge}}},
        {"Hangup", {{"Uniqueid", id}}},
    };
    std::vector<Message> messages;
    for (const auto& [name, fields] : events) {
      Message m = support::MakeEvent(name);
      for (const auto& [key, value] : fields) m.params->Set(key, value);
      messages.push_back(std::move(m));
    }
    return messages;
  }

  // Sends an answered call from `ext`, then its hang-up.
  void SendCall(const std::string& ext, const std::string& id) {
    for (const Message& m : CallEvents(ext, id)) ASSERT_TRUE(exchange_.Send(m));
  }

  const base::WallTime now_{std::chrono::seconds(1'700'000'000)};  // a clock that stands still
  ami::ChanPtr<Call> calls_ = ami::MakeChan<Call>(100);
};

TEST_F(FollowCallsTest, ScriptedCallBecomesOneCallAndTheEndEndsThePipeline) {
  Start(kLong, kLong);
  const base::WallTime start = Now();
  SendCall("100", "A");
  exchange_.CloseSession();
  auto call = NextCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->ext, "100");
  EXPECT_EQ(call->dest, "200");
  EXPECT_EQ(call->start, start);
  EXPECT_EQ(NextCall(), std::nullopt);  // the end of the connection ends the pipeline
  EXPECT_EQ(console_.Text(), "");
}

TEST_F(FollowCallsTest, PingsWhileIdleAndTimesOut) {
  Start(20ms, kShort);
  ExpectPing();
  EXPECT_EQ(NextCall(), std::nullopt);
  EXPECT_EQ(console_.Count("Ping timeout"), 1);
  EXPECT_TRUE(exchange_.WaitSessionEnded());
}

TEST_F(FollowCallsTest, EveryCallOfAFloodIsHandedOnWhileThePingsGoOn) {
  // The loop never waits for the calls' consumer: a burst of calls is handed on in full, and
  // the keep-alive still pings after the silence that follows.
  Start(50ms, kLong);
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) SendCall("100", "C" + std::to_string(i));
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(NextCall()) << i;
  ExpectPing();
}

}  // namespace
}  // namespace service
