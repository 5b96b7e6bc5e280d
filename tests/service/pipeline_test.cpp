#include "service/pipeline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/connected_fixture.hpp"

namespace service {

using ami::Message;
using ami::MessagePtr;
using calls::Call;
using calls::kCallsCapacity;

namespace {

using namespace std::chrono_literals;

constexpr auto kShort = 30ms;  // a wait meant to expire

// The keep-alive with the call tracker on one task: it must behave as KeepAlive followed by
// MonitorCalls.
class KeepAliveTrackerTest : public support::ConnectedFixture {
 protected:
  void StartTracker(base::Nanos idle, base::Nanos wait, base::ChanPtr<MessagePtr> input = nullptr) {
    input_ = input ? input : conn_->Events();
    tracker_ = KeepAliveTracker(input_, conn_, StageOptions<PipelineOptions>(idle, wait),
                                [this] { return Now(); });
  }

  base::WallTime Now() const { return now_; }

  std::optional<Call> NextCall() {
    auto r = tracker_.output->ReceiveUntil(base::DeadlineAfter(kLong));
    EXPECT_NE(r.status, base::RecvStatus::kTimeout) << "calls neither delivered nor closed";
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

  void TearDown() override { EndStage(tracker_); }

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
  EXPECT_EQ(call->ext, "100");
  EXPECT_EQ(call->dest, "200");
  EXPECT_EQ(call->start, start);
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
  m.type = "Event";
  m.value = "Newstate";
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
  for (std::size_t i = 0; i <= kCallsCapacity; ++i) {
    const std::string id = "C" + std::to_string(i);
    for (const Message& m : CallEvents("100", id)) {
      ASSERT_TRUE(input->Send(std::make_shared<const Message>(m)));
    }
  }
  // The last hangup's call does not fit: the stage is held in its hand-on. Any ping sent
  // in the meantime would reach the exchange.
  EXPECT_FALSE(exchange_.Receive(kShort * 3));
  for (std::size_t i = 0; i <= kCallsCapacity; ++i) ASSERT_TRUE(NextCall());
  ExpectPing();  // free again: the idle wait runs
}

}  // namespace
}  // namespace service
