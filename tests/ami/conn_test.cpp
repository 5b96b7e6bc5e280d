#include "ami/conn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ami/line_scanner.hpp"
#include "support/capturing_console.hpp"
#include "support/event_queue.hpp"
#include "support/fake_exchange.hpp"
#include "support/memory_io.hpp"
#include "support/tcp.hpp"

namespace ami {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLong = 10s;  // deadline for things that must happen; never reached when passing

Message MakeAction(std::string value) {
  Message m;
  m.type = "Action";
  m.value = std::move(value);
  return m;
}

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnOptions options;
    options.console = &console_;
    options.login_timeout = 300ms;
    auto c = NewConn(exchange_.Address(), options);
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = *c;
    // Watched from the start, with a keep-alive that never pings.
    events_ = support::WatchEvents(*conn_, std::chrono::hours(1));
    ASSERT_TRUE(exchange_.Accept());
  }

  // Sends an action and returns its response queue and the ActionID the exchange saw.
  std::pair<ami::ChanPtr<MessagePtr>, std::string> Send(std::string value) {
    Message m = MakeAction(std::move(value));
    auto q = conn_->Action(m);
    EXPECT_TRUE(q) << q.error().Text();
    std::string id = exchange_.ReceiveActionId();
    EXPECT_EQ(id, m.Param("ActionID"));
    return {q ? *q : nullptr, id};
  }

  // Sends an event and waits until it comes out of Events: every message the exchange sent
  // before it has then been routed.
  void Sync() {
    ASSERT_TRUE(exchange_.SendEvent("Marker"));
    auto e = events_->ReceiveUntil(base::DeadlineAfter(kLong));
    ASSERT_EQ(e.status, ami::RecvStatus::kValue);
    ASSERT_EQ((*e.value)->value, "Marker");
  }

  // Waits for the reader task to end (Events closed and drained).
  void WaitEnd() {
    for (;;) {
      auto e = events_->ReceiveUntil(base::DeadlineAfter(kLong));
      ASSERT_NE(e.status, ami::RecvStatus::kTimeout);
      if (e.status == ami::RecvStatus::kClosed) return;
    }
  }

  support::CapturingConsole console_;
  support::FakeExchange exchange_;
  std::shared_ptr<Conn> conn_;
  ami::ChanPtr<MessagePtr> events_;
};

TEST_F(ConnTest, ChallengeLoginSendsTheKeyNeverTheSecretAndEchoesItMasked) {
  auto login =
      std::async(std::launch::async, [&] { return conn_->Login("admin", "s3cr3t!", "call"); });
  auto challenge = exchange_.Receive();
  ASSERT_TRUE(challenge) << challenge.error().Text();
  EXPECT_EQ((*challenge)->type, "Action");
  EXPECT_EQ((*challenge)->value, "Challenge");
  EXPECT_EQ((*challenge)->Param("Authtype"), "MD5");
  const std::string id(challenge->get()->Param("Actionid"));
  // A base-32 prefix of one to three characters, then the number 1.
  EXPECT_TRUE(id.size() >= 2 && id.size() <= 4 && id.back() == '1') << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos) << id;
  EXPECT_TRUE(id.size() == 2 || id[0] != '0') << "prefix has a leading zero: " << id;
  const std::string prefix = id.substr(0, id.size() - 1);
  // Asterisk's answer: no Message line, the challenge a decimal number.
  ASSERT_TRUE(exchange_.SendRaw("Response: Success\r\nActionID: " + id +
                                "\r\nChallenge: 1804289383\r\n\r\n"));

  auto sent = exchange_.Receive();
  ASSERT_TRUE(sent) << sent.error().Text();
  const Message& m = **sent;
  EXPECT_EQ(m.value, "Login");
  EXPECT_EQ(m.Param("Authtype"), "MD5");
  EXPECT_EQ(m.Param("Username"), "admin");
  EXPECT_EQ(m.Param("Key"), "7908396d3c96f5f55c764be787310a5e");  // MD5 of "1804289383s3cr3t!"
  EXPECT_EQ(m.Param("Events"), "call");
  EXPECT_EQ(m.Param("Actionid"), prefix + "2");
  EXPECT_FALSE(m.params->Find("Secret"));
  ASSERT_TRUE(exchange_.SendResponse("Success", m.Param("Actionid"),
                                     {{"Message", "Authentication accepted"}}));
  EXPECT_TRUE(login.get());
  EXPECT_THAT(exchange_.ReceivedBytes(), Not(HasSubstr("s3cr3t!")));

  // Both actions are echoed; the key is masked like a secret.
  const std::string echo = console_.Text();
  EXPECT_TRUE(echo.starts_with("\nAction: Challenge\r\nAuthType: MD5\r\nActionID: " + id +
                               "\r\n\r\n\n\nAction: login\r\n"))
      << echo;
  EXPECT_TRUE(echo.ends_with("\r\n\r\n\n")) << echo;
  EXPECT_THAT(echo, HasSubstr("\r\nUsername: admin\r\n"));
  EXPECT_THAT(echo, HasSubstr("\r\nEvents: call\r\n"));
  EXPECT_THAT(echo, HasSubstr("\r\nActionID: " + prefix + "2\r\n"));
  EXPECT_THAT(echo, HasSubstr("\r\nKey: "));
  EXPECT_THAT(echo, Not(HasSubstr("7908396d3c96f5f55c764be787310a5e")));
  EXPECT_THAT(echo, Not(HasSubstr("s3cr3t!")));
  EXPECT_THAT(echo, Not(HasSubstr("Login without challenge")));

  // The next action gets the next number.
  auto [q, id3] = Send("ping");
  EXPECT_EQ(id3, prefix + "3");
}

// The bytes of a file of the fixtures folder.
std::string ReadFixture(const std::string& file) {
  std::ifstream in(std::string(BELVORAN_FIXTURES) + "/" + file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (bytes.str().empty()) throw std::runtime_error("fixture missing: " + file);
  return bytes.str();
}

// The first message of a recording after its greeting: a real Asterisk's answer to a login
// (recorded with ActionID abc1).
std::string RecordedLoginAnswer(const std::string& file) {
  std::string answer = ReadFixture(file);
  answer = answer.substr(answer.find("\r\n") + 2);
  return answer.substr(0, answer.find("\r\n\r\n") + 4);
}

// One message of a recorded session: its bytes as they crossed the network and its parsed form.
struct RecordedMessage {
  std::string bytes;
  MessagePtr parsed;
};

// The messages of a recorded byte stream; a greeting line stays in the first one's bytes.
std::vector<RecordedMessage> RecordedMessages(const std::string& file) {
  const std::string stream = ReadFixture(file);
  std::vector<RecordedMessage> messages;
  for (std::size_t start = 0, end; (end = stream.find("\r\n\r\n", start)) != std::string::npos;
       start = end) {
    end += 4;
    std::string bytes = stream.substr(start, end - start);
    support::StringSource source(bytes);
    ami::LineScanner scanner(source);
    auto parsed = ParseMessage(scanner);
    if (!parsed || !*parsed) throw std::runtime_error("unreadable message in " + file);
    messages.push_back({std::move(bytes), *parsed});
  }
  return messages;
}

// `bytes` with the value of its ActionID line replaced by `action_id`; nothing else changes.
std::string WithActionId(std::string bytes, std::string_view action_id) {
  constexpr std::string_view kLine = "\r\nActionID: ";
  const std::size_t from = bytes.find(kLine) + kLine.size();
  return bytes.replace(from, bytes.find("\r\n", from) - from, action_id);
}

// The message of `messages` that carries the ActionID of `other`: a recorded action's answer, or
// the action a recorded answer answers.
const RecordedMessage& RecordedPartner(const std::vector<RecordedMessage>& messages,
                                       const Message& other) {
  const std::string_view id = other.Param("Actionid");
  for (const RecordedMessage& m : messages) {
    if (m.parsed->Param("Actionid") == id) return m;
  }
  throw std::runtime_error("no recorded message with ActionID " + std::string(id));
}

bool IsLoginAction(const Message& action) {
  return action.value == "Challenge" || action.value == "Login";
}

// Expects `ours` to be `recorded` but for the ActionID (and `also_skip`, when given): the same
// kind and value, the same fields with the same values, none more.
void ExpectAsRecorded(const Message& ours, const Message& recorded,
                      std::string_view also_skip = {}) {
  EXPECT_EQ(ours.type, recorded.type);
  EXPECT_EQ(ours.value, recorded.value);
  ASSERT_TRUE(ours.params && recorded.params);
  EXPECT_EQ(ours.params->size(), recorded.params->size());
  for (const auto& [key, value] : *recorded.params) {
    if (key == "Actionid" || key == also_skip) continue;
    EXPECT_EQ(ours.Param(key), value) << key;
  }
}

// A real Asterisk 22's challenge login replayed to our client. The exchange's side is the
// recording: its greeting, then each recorded response, byte for byte except that it carries
// the ActionID our client gave the action it answers (the recorded client numbered its own).
// Our client must send what the recorded client sent, field for field, and end as it ended.
TEST(RecordedChallengeLogin, OurClientSendsWhatTheRecordedOneSentAndEndsAsItEnded) {
  struct Case {
    const char* recording;  // under asterisk-22/, with a .raw (received) and a .sent file
    const char* secret;
    // The secret is the one the recorded client used: its key must be ours, byte for byte.
    bool key_as_recorded;
    std::optional<std::string> want_error;
  };
  const Case cases[] = {
      {"login-challenge", "s3cret", true, std::nullopt},
      // The recorded key was made from a secret we do not know; ours is as wrong.
      {"login-challenge-bad", "not-s3cret", false, "Error: Authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recording);
    const std::string name = std::string("asterisk-22/") + c.recording;
    const std::vector<RecordedMessage> received = RecordedMessages(name + ".raw");
    const std::vector<RecordedMessage> sent = RecordedMessages(name + ".sent");
    ASSERT_FALSE(received.empty());
    const std::string& first = received.front().bytes;
    const std::size_t greeting_end = first.find("\r\n") + 2;

    support::FakeExchange exchange;
    support::CapturingConsole console;
    ConnOptions options;
    options.console = &console;
    auto conn = NewConn(exchange.Address(), options);
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE(exchange.Accept(kLong, /*greet=*/false));
    ASSERT_TRUE(exchange.SendRaw(first.substr(0, greeting_end)));

    // Our client: the login as the recorded client did it ("Events: off"), then the recorded
    // client's other actions (a ping and a logoff), each with its own ActionID.
    struct ClientRun {
      base::Status login;
      std::vector<base::Result<MessagePtr>> answers;
    };
    auto client = std::async(std::launch::async, [&] {
      ClientRun run{(*conn)->Login("tester", c.secret, "off"), {}};
      if (!run.login) return run;
      for (const RecordedMessage& action : sent) {
        if (IsLoginAction(*action.parsed)) continue;
        Message m{"", "Action", action.parsed->value, ParamTable()};
        for (const auto& [key, value] : *action.parsed->params) {
          if (key != "Actionid") m.params->Set(key, value);
        }
        run.answers.push_back((*conn)->ActionSingleTimeout(m, kLong));
      }
      return run;
    });

    for (std::size_t i = 0; i < received.size(); ++i) {
      const RecordedMessage& response = received[i];
      const RecordedMessage& action = RecordedPartner(sent, *response.parsed);
      auto got = exchange.Receive(kLong);
      ASSERT_TRUE(got) << got.error().Text();
      ExpectAsRecorded(**got, *action.parsed, c.key_as_recorded ? "" : "Key");
      const std::string bytes = i == 0 ? first.substr(greeting_end) : response.bytes;
      ASSERT_TRUE(exchange.SendRaw(WithActionId(bytes, (*got)->Param("Actionid"))));
    }

    ClientRun run = client.get();
    if (c.want_error) {
      ASSERT_FALSE(run.login);
      EXPECT_EQ(run.login.error().Text(), *c.want_error);
    } else {
      ASSERT_TRUE(run.login) << run.login.error().Text();
    }
    // The answers to the actions after the login reached our client as recorded.
    std::size_t k = 0;
    for (const RecordedMessage& action : sent) {
      if (IsLoginAction(*action.parsed)) continue;
      ASSERT_LT(k, run.answers.size()) << action.parsed->value;
      const auto& answer = run.answers[k++];
      ASSERT_TRUE(answer) << answer.error().Text();
      ExpectAsRecorded(**answer, *RecordedPartner(received, *action.parsed).parsed);
    }
    // Nothing else was sent in between (no login with the secret after a refused key): the
    // next action the exchange sees is ours.
    Message marker{"", "Action", "Marker", std::nullopt};
    ASSERT_TRUE((*conn)->Action(marker));
    auto next = exchange.Receive(kLong);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ((*next)->value, "Marker");
    EXPECT_THAT(exchange.ReceivedBytes(), Not(HasSubstr(c.secret)));
    EXPECT_THAT(exchange.ReceivedBytes(), Not(HasSubstr("Secret")));
  }
}

TEST_F(ConnTest, LoginOutcomes) {
  // The answer to the login after the challenge; abc1 stands for the login's ActionID.
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> want_error;
    // A refusal waits long before the next attempt; a login without an answer does not.
    LoginFailure want_failure = LoginFailure::kRejected;
  };
  const Case cases[] = {
      {"success", "Response: success\r\nActionID: abc1\r\nMessage: ok\r\n\r\n", std::nullopt},
      {"SUCCESS", "Response: SUCCESS\r\nActionID: abc1\r\n\r\n", std::nullopt},
      {"error", "Response: Error\r\nActionID: abc1\r\nMessage: Authentication failed\r\n\r\n",
       "Error: Authentication failed"},
      {"error without message", "Response: Error\r\nActionID: abc1\r\n\r\n", "Error: "},
      {"without ActionID", "Response: Success\r\nMessage: accepted\r\n\r\n",
       "Timeout waiting for ActionSingle response.", LoginFailure::kNoAnswer},
      {"recorded acceptance", RecordedLoginAnswer("asterisk-22/login-ok.raw"), std::nullopt},
      {"recorded refusal", RecordedLoginAnswer("asterisk-22/login-bad.raw"),
       "Error: Authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The opposite of what is wanted, so only Login's own answer passes.
    LoginFailure failure = c.want_failure == LoginFailure::kRejected ? LoginFailure::kNoAnswer
                                                                     : LoginFailure::kRejected;
    auto login =
        std::async(std::launch::async, [&] { return conn_->Login("u", "p", "call", &failure); });
    auto sent = exchange_.ReceiveLogin();
    ASSERT_TRUE(sent) << sent.error().Text();
    std::string answer = c.answer;
    if (const auto at = answer.find("abc1"); at != std::string::npos) {
      answer.replace(at, 4, (*sent)->Param("Actionid"));
    }
    ASSERT_TRUE(exchange_.SendRaw(answer));
    auto result = login.get();
    if (c.want_error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), *c.want_error);
      EXPECT_EQ(failure, c.want_failure);
    } else {
      EXPECT_TRUE(result) << result.error().Text();
    }
  }
}

TEST_F(ConnTest, RefusedChallengeFallsBackToThePlainLoginAndSaysSo) {
  struct Case {
    std::optional<std::string> message;  // of the refusal
    const char* login_status;
    std::optional<std::string> want_error;
  };
  const Case cases[] = {
      {"Invalid/unknown command: Challenge. Use Action: ListCommands to show available commands.",
       "Success", std::nullopt},
      {std::nullopt, "Error", "Error: Authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login_status);
    const std::string said = "Login without challenge: " + c.message.value_or("") + "\n";
    const int said_before = console_.Count(said);
    auto login = std::async(std::launch::async, [&] { return conn_->Login("u", "pw", "call"); });
    auto challenge = exchange_.Receive();
    ASSERT_TRUE(challenge) << challenge.error().Text();
    ASSERT_EQ((*challenge)->value, "Challenge");
    std::string refusal =
        "Response: Error\r\nActionID: " + std::string((*challenge)->Param("Actionid")) + "\r\n";
    if (c.message) refusal += "Message: " + *c.message + "\r\n";
    ASSERT_TRUE(exchange_.SendRaw(refusal + "\r\n"));

    auto plain = exchange_.Receive();
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ((*plain)->value, "Login");
    EXPECT_EQ((*plain)->Param("Username"), "u");
    EXPECT_EQ((*plain)->Param("Secret"), "pw");
    EXPECT_EQ((*plain)->Param("Events"), "call");
    EXPECT_FALSE((*plain)->params->Find("Key"));
    EXPECT_FALSE((*plain)->params->Find("Authtype"));
    ASSERT_TRUE(exchange_.SendResponse(c.login_status, (*plain)->Param("Actionid"),
                                       {{"Message", "Authentication failed"}}));
    auto result = login.get();
    if (c.want_error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), *c.want_error);
    } else {
      EXPECT_TRUE(result) << result.error().Text();
    }
    EXPECT_EQ(console_.Count(said), said_before + 1) << console_.Text();
  }
}

TEST_F(ConnTest, ChallengeLoginFailuresNeverSendTheSecret) {
  // What the exchange does once it has the challenge action; each case ends the login with
  // the error, and nothing else is sent: the next action the exchange sees is a marker.
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> answer;
    std::string want_error;
    bool ends_connection = false;
    LoginFailure want_failure = LoginFailure::kRejected;  // the exchange answered: a refusal
  };
  const Case cases[] = {
      {"success without a challenge",
       [&](const std::string& id) { exchange_.SendResponse("Success", id); },
       "Success: challenge answer without a challenge"},
      {"empty challenge",
       [&](const std::string& id) { exchange_.SendResponse("Success", id, {{"Challenge", ""}}); },
       "Success: challenge answer without a challenge"},
      {"another status",
       [&](const std::string& id) {
         exchange_.SendResponse("Goodbye", id, {{"Message", "Thanks for all the fish."}});
       },
       "Goodbye: Thanks for all the fish."},
      {"no answer", [](const std::string&) {}, "Timeout waiting for ActionSingle response.", false,
       LoginFailure::kNoAnswer},
      {"connection closed", [&](const std::string&) { exchange_.CloseSession(); },
       "Connection closed3", true, LoginFailure::kNoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The opposite of what is wanted, so only Login's own answer passes.
    LoginFailure failure = c.want_failure == LoginFailure::kRejected ? LoginFailure::kNoAnswer
                                                                     : LoginFailure::kRejected;
    auto login = std::async(std::launch::async,
                            [&] { return conn_->Login("u", "s3cr3t!", "call", &failure); });
    auto challenge = exchange_.Receive();
    ASSERT_TRUE(challenge) << challenge.error().Text();
    ASSERT_EQ((*challenge)->value, "Challenge");
    c.answer(std::string((*challenge)->Param("Actionid")));
    auto result = login.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.want_error);
    EXPECT_EQ(failure, c.want_failure);
    if (c.ends_connection) {
      EXPECT_TRUE(exchange_.WaitSessionEnded());
    } else {
      auto [q, id] = Send("Marker");
      EXPECT_FALSE(id.empty());  // the action after the login came next: no login was sent
    }
    EXPECT_THAT(exchange_.ReceivedBytes(), Not(HasSubstr("s3cr3t!")));
    EXPECT_EQ(console_.Count("Login without challenge"), 0);
    SetUp();  // a fresh connection for the next case
  }
}

TEST_F(ConnTest, ActionGetsATableOrHasItsActionIdReplaced) {
  Message bare = MakeAction("CoreStatus");
  ASSERT_TRUE(conn_->Action(bare));
  ASSERT_TRUE(bare.params);
  EXPECT_EQ(bare.params->size(), 1u);
  auto got = exchange_.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->params->size(), 1u);

  Message with_id = MakeAction("Status");
  with_id.params.emplace();
  with_id.params->Set("ActionID", "mine");
  ASSERT_TRUE(conn_->Action(with_id));
  auto got2 = exchange_.Receive();
  ASSERT_TRUE(got2);
  EXPECT_EQ((*got2)->params->size(), 1u);
  EXPECT_NE((*got2)->Param("Actionid"), "mine");
  EXPECT_EQ((*got2)->Param("Actionid"), with_id.Param("ActionID"));
}

TEST_F(ConnTest, ResponsesAreRoutedByActionIdAndEventsAlwaysGoToEvents) {
  auto [status_q, status_id] = Send("Status");
  // An event that carries a pending ActionID is still an event.
  ASSERT_TRUE(exchange_.SendEvent("Newchannel", {{"ActionID", status_id}}));
  auto ev = events_->ReceiveUntil(base::DeadlineAfter(kLong));
  ASSERT_EQ(ev.status, ami::RecvStatus::kValue);
  EXPECT_EQ((*ev.value)->value, "Newchannel");
  // A response for nobody is dropped.
  ASSERT_TRUE(exchange_.SendResponse("Success", "nobody"));
  Sync();
  EXPECT_EQ(status_q->TryReceive().status, ami::RecvStatus::kTimeout);

  ASSERT_TRUE(exchange_.SendResponse("Success", status_id, {{"N", "1"}}));
  ASSERT_TRUE(exchange_.SendResponse("Success", status_id, {{"N", "2"}}));  // dropped
  auto first = status_q->ReceiveUntil(base::DeadlineAfter(kLong));
  ASSERT_EQ(first.status, ami::RecvStatus::kValue);
  EXPECT_EQ((*first.value)->Param("N"), "1");
  EXPECT_EQ(status_q->ReceiveUntil(base::DeadlineAfter(kLong)).status, ami::RecvStatus::kClosed);
}

TEST_F(ConnTest, PongWithoutActionIdGoesToEveryPendingPingOnly) {
  auto [ping1, id1] = Send("ping");
  auto [other, other_id] = Send("Status");
  auto [ping2, id2] = Send("PING");
  // Responses without ActionID that are not a pong are dropped.
  ASSERT_TRUE(exchange_.SendResponse("Success", "", {{"Ping", "pong"}}));
  ASSERT_TRUE(exchange_.SendResponse("Success", ""));
  Sync();
  EXPECT_EQ(ping1->TryReceive().status, ami::RecvStatus::kTimeout);

  ASSERT_TRUE(exchange_.SendPong(""));
  for (auto& q : {ping1, ping2}) {
    auto r = q->ReceiveUntil(base::DeadlineAfter(kLong));
    ASSERT_EQ(r.status, ami::RecvStatus::kValue);
    EXPECT_EQ((*r.value)->Param("Ping"), "Pong");
    EXPECT_EQ(q->ReceiveUntil(base::DeadlineAfter(kLong)).status, ami::RecvStatus::kClosed);
  }
  EXPECT_EQ(other->TryReceive().status, ami::RecvStatus::kTimeout);
  // The pings are no longer pending: a late matching response reaches nobody.
  ASSERT_TRUE(exchange_.SendPong(id1));
  Sync();
  // A pong with no ping pending is dropped, and the other action is still served.
  ASSERT_TRUE(exchange_.SendPong(""));
  ASSERT_TRUE(exchange_.SendResponse("Success", other_id));
  auto r = other->ReceiveUntil(base::DeadlineAfter(kLong));
  ASSERT_EQ(r.status, ami::RecvStatus::kValue);
  EXPECT_EQ((*r.value)->value, "Success");
}

TEST_F(ConnTest, MultipleResponsesUntilCompleteAndCompleteAloneIsNotTheEnd) {
  auto [q, id] = Send("Status");
  ASSERT_TRUE(exchange_.SendResponse("Follows", id));
  ASSERT_TRUE(exchange_.SendResponse("Success", id, {{"N", "1"}}));
  auto r1 = q->ReceiveUntil(base::DeadlineAfter(kLong));  // make room: the queue holds one
  ASSERT_EQ(r1.status, ami::RecvStatus::kValue);
  EXPECT_EQ((*r1.value)->Param("N"), "1");
  ASSERT_TRUE(exchange_.SendResponse("COMPLETE", id, {{"N", "2"}}));
  auto r2 = q->ReceiveUntil(base::DeadlineAfter(kLong));
  ASSERT_EQ(r2.status, ami::RecvStatus::kValue);
  EXPECT_EQ((*r2.value)->value, "Complete");
  ASSERT_TRUE(exchange_.SendResponse("StatusComplete", id, {{"N", "3"}}));
  EXPECT_EQ(q->ReceiveUntil(base::DeadlineAfter(kLong)).status, ami::RecvStatus::kClosed);
}

TEST_F(ConnTest, SingleActionEndedByCompleteGetsNoResponse) {
  auto single = std::async(std::launch::async, [&] {
    Message m = MakeAction("QueueStatus");
    return conn_->ActionSingle(m);
  });
  const std::string id = exchange_.ReceiveActionId();
  ASSERT_TRUE(exchange_.SendResponse("QueueStatusComplete", id));
  auto r = single.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Connection closed2");
}

TEST_F(ConnTest, ActionSingleTimeoutThenLateResponseIsHarmless) {
  Message m = MakeAction("Status");
  auto r = conn_->ActionSingleTimeout(m, 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Timeout waiting for ActionSingle response.");
  const std::string id = exchange_.ReceiveActionId();
  ASSERT_TRUE(exchange_.SendResponse("Success", id));
  Sync();
  // The connection still works.
  auto next = std::async(std::launch::async, [&] {
    Message p = MakeAction("ping");
    return conn_->ActionSingleTimeout(p, kLong);
  });
  ASSERT_TRUE(exchange_.SendPong(exchange_.ReceiveActionId()));
  EXPECT_TRUE(next.get());
}

TEST_F(ConnTest, CloseWhileActionSingleWaits) {
  auto single = std::async(std::launch::async, [&] {
    Message m = MakeAction("Status");
    return conn_->ActionSingle(m);
  });
  ASSERT_FALSE(exchange_.ReceiveActionId().empty());  // the action is registered and written
  ASSERT_TRUE(conn_->Close());
  auto r = single.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Connection closed2");
  WaitEnd();
  EXPECT_TRUE(conn_->Error().has_value());  // the read error that Close caused
  Message later = MakeAction("ping");
  auto a = conn_->Action(later);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "Connection closed1");
  EXPECT_FALSE(conn_->Close());  // already closed
  EXPECT_TRUE(exchange_.WaitSessionEnded());
}

TEST_F(ConnTest, PeerClosingMidMessageIsACleanEnd) {
  auto timed = std::async(std::launch::async, [&] {
    Message m = MakeAction("Status");
    return conn_->ActionSingleTimeout(m, kLong);
  });
  const std::string id = exchange_.ReceiveActionId();
  ASSERT_TRUE(exchange_.SendEvent("Newchannel"));
  ASSERT_TRUE(exchange_.SendRaw("Response: Success\r\nActionID: " + id + "\r\n"));  // unfinished
  exchange_.CloseSession();
  auto r = timed.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Connection closed3");
  // The event sent before the end can still be taken, then Events is closed.
  auto ev = events_->ReceiveUntil(base::DeadlineAfter(kLong));
  ASSERT_EQ(ev.status, ami::RecvStatus::kValue);
  WaitEnd();
  EXPECT_EQ(conn_->Error(), std::nullopt);
}

TEST_F(ConnTest, BadInputEndsTheConnectionWithItsError) {
  // One connection per case; each case ends the reader with the given error.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"overlong_line", "Event: X\r\n" + support::OverlongLine(), "line too long"},
      {"colon_less_after_param", "Event: X\r\nA: 1\r\nno colon here\r\n",
       "Line missing colon: 'no colon here'"},
      {"second_colon_less", "junk\r\n", "Line missing colon: 'junk'"},  // after the greeting
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = Send("Status").first;
    ASSERT_TRUE(exchange_.SendRaw(c.bytes));
    WaitEnd();
    // Pending queues close after the error is recorded (Events closes before).
    EXPECT_EQ(pending->ReceiveUntil(base::DeadlineAfter(kLong)).status, ami::RecvStatus::kClosed);
    ASSERT_TRUE(conn_->Error().has_value());
    EXPECT_EQ(conn_->Error()->Text(), c.error);
    EXPECT_TRUE(exchange_.WaitSessionEnded());  // the socket was closed
    SetUp();                                    // a fresh connection for the next case
  }
}

// Each way the exchange's side ends a connection has a kind and words of its own; a close of
// our own has none.
TEST_F(ConnTest, EndCauseSaysHowTheConnectionEnded) {
  struct Case {
    const char* name;
    std::function<void(support::FakeExchange&, Conn&)> end;
    std::optional<base::ErrorKind> kind;
    std::string text;  // a part of the cause's text
  };
  const Case cases[] = {
      {"overlong_line",
       [](auto& exchange, auto&) { ASSERT_TRUE(exchange.SendRaw(support::OverlongLine())); },
       base::ErrorKind::kLineTooLong, "the exchange sent a line longer than 64 KiB"},
      {"colon_less_line",
       [](auto& exchange, auto&) {
         ASSERT_TRUE(exchange.SendRaw("Event: X\r\nA: 1\r\nno colon \x1b[1m here\r\n"));
       },
       base::ErrorKind::kLineWithoutColon,
       "the exchange sent a line without a colon: 'no colon \\x1b[1m here'"},
      {"exchange_closes", [](auto& exchange, auto&) { exchange.CloseSession(); },
       base::ErrorKind::kPeerClosed, "the exchange closed the connection"},
      {"read_fails", [](auto& exchange, auto&) { exchange.ResetSession(); },
       base::ErrorKind::kConnection, "reading from the exchange failed: "},
      {"closed_here", [](auto&, auto& conn) { ASSERT_TRUE(conn.Close()); }, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conn_->EndCause(), std::nullopt);  // while it runs
    c.end(exchange_, *conn_);
    WaitEnd();
    const base::MaybeError cause = conn_->EndCause();
    ASSERT_EQ(cause.has_value(), c.kind.has_value()) << (cause ? cause->Text() : "");
    if (cause) {
      EXPECT_EQ(cause->Kind(), *c.kind);
      EXPECT_THAT(cause->Text(), HasSubstr(c.text));
    }
    SetUp();  // a fresh connection for the next case
  }
}

// What an exchange may send within its protocol leaves the connection up: an LF alone inside a
// value (the exchange ends its lines with CR LF), and a command's output as Asterisk 1.4 to 11
// frame it, unasked for, with lines without a colon and empty ones up to its end marker.
TEST_F(ConnTest, WhatTheProtocolAllowsDoesNotEndTheConnection) {
  ASSERT_TRUE(exchange_.SendRaw("Event: UserEvent\r\nBody: one\ntwo\n\nthree\r\n\r\n"));
  ASSERT_TRUE(
      exchange_.SendRaw("Response: Follows\r\nPrivilege: Command\r\nActionID: not-ours\r\n"
                        "Channel              Location             State   Application(Data)\n"
                        "\n"
                        "0 active channels\n--END COMMAND--\r\n\r\n"));
  ASSERT_TRUE(exchange_.SendEvent("Marker"));
  auto ev = events_->ReceiveUntil(base::DeadlineAfter(kLong));
  ASSERT_EQ(ev.status, ami::RecvStatus::kValue);
  EXPECT_EQ((*ev.value)->value, "Userevent");
  EXPECT_EQ((*ev.value)->Param("Body"), "one\ntwo\n\nthree");
  ev = events_->ReceiveUntil(base::DeadlineAfter(kLong));
  ASSERT_EQ(ev.status, ami::RecvStatus::kValue);
  EXPECT_EQ((*ev.value)->value, "Marker");
  EXPECT_FALSE(conn_->Ended());
  EXPECT_EQ(conn_->Error(), std::nullopt);
}

TEST_F(ConnTest, BytesThatAreNotUtf8PassThrough) {
  ASSERT_TRUE(exchange_.SendRaw("\r\nEvent: Newchannel\r\nCalleridname: \xFF\xC3(\r\n\r\n"));
  // The greeting and the empty line made a message without kind: dropped.
  auto ev = events_->ReceiveUntil(base::DeadlineAfter(kLong));
  ASSERT_EQ(ev.status, ami::RecvStatus::kValue);
  EXPECT_EQ((*ev.value)->Param("Calleridname"), "\xFF\xC3(");
}

TEST_F(ConnTest, ClosedEventsDoNotStopResponseRouting) {
  events_->Close();
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(exchange_.SendEvent("Newstate"));
  auto single = std::async(std::launch::async, [&] {
    Message m = MakeAction("ping");
    return conn_->ActionSingleTimeout(m, kLong);
  });
  ASSERT_TRUE(exchange_.SendPong(exchange_.ReceiveActionId()));
  EXPECT_TRUE(single.get());
}

TEST_F(ConnTest, DestroyingConnWithFullEventsQueueDoesNotHang) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(exchange_.SendEvent("Newstate"));
  auto [q, id] = Send("Status");
  conn_.reset();  // the reader may be blocked on the full events queue
  EXPECT_TRUE(exchange_.WaitSessionEnded());
  EXPECT_EQ(q->ReceiveUntil(base::DeadlineAfter(kLong)).status, ami::RecvStatus::kClosed);
}

TEST(NewConn, DialFailureGivesTheError) {
  auto listener = support::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::string address = (*listener)->Address();
  (*listener).reset();
  auto c = NewConn(address);
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().Text().empty());
}

}  // namespace
}  // namespace ami
