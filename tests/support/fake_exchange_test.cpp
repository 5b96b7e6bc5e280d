// The automatic exchange serves a real connection the way the service core will use it.
#include "support/fake_exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ami/conn.hpp"
#include "ami/md5.hpp"
#include "support/capturing_console.hpp"
#include "support/event_queue.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;

// Gives null when the dial fails, with the failure already recorded, so each caller asserts on the
// pointer before using it. The options hold the console by address, so the tests declare the
// console before the connection, which makes it the later of the two to be destroyed.
std::shared_ptr<ami::Conn> Dial(AutoExchange& exchange, CapturingConsole& console) {
  ami::ConnOptions options;
  options.console = &console;
  auto c = ami::NewConn(exchange.Address(), options);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// The timeout turns an unanswered ping into a failed result, which the silent mode below depends
// on.
base::Result<ami::MessagePtr> Ping(ami::Conn& conn, base::Nanos timeout) {
  ami::Message ping;
  ping.type = "Action";
  ping.value = "ping";
  return conn.ActionSingleTimeout(ping, timeout);
}

TEST(AutoExchange, ServesLoginPingsEventsAndClose) {
  AutoExchange exchange({.username = "u", .secret = "p"});
  CapturingConsole console;
  auto conn = Dial(exchange, console);
  ASSERT_TRUE(conn);
  auto events = WatchEvents(*conn, std::chrono::hours(1));
  ASSERT_TRUE(conn->Login("u", "p", "call"));
  EXPECT_TRUE(exchange.WaitLoggedIn());

  // The caller must get its pong in both modes, with or without an action id in the answer. The
  // lookup of "Actionid" proves that the mode really changed what the exchange sent.
  for (PingMode mode : {PingMode::kWithActionId, PingMode::kWithoutActionId}) {
    exchange.SetPingMode(mode);
    auto pong = Ping(*conn, 10s);
    ASSERT_TRUE(pong) << pong.error().Text();
    EXPECT_EQ((*pong)->Param("Ping"), "Pong");
    EXPECT_EQ((*pong)->params->Find("Actionid").has_value(), mode == PingMode::kWithActionId);
  }
  // This ping runs into its timeout, so the limit is kept short: the test waits it out in full.
  // The exchange still counts it, as the third ping expected below.
  exchange.SetPingMode(PingMode::kSilent);
  EXPECT_FALSE(Ping(*conn, 20ms));

  // The key goes out as "CallerIDNum" and is looked up as "Calleridnum", because the received
  // message holds its keys in canonical form.
  ASSERT_TRUE(exchange.SendEvent("Newchannel", {{"CallerIDNum", "100"}}));
  auto ev = events->ReceiveUntil(base::DeadlineAfter(10s));
  ASSERT_EQ(ev.status, ami::RecvStatus::kValue);
  EXPECT_EQ((*ev.value)->Param("Calleridnum"), "100");

  // The watcher must see the end of the connection as a closed channel, not as a wait that ran
  // out; the ten seconds only bound a failing run.
  exchange.CloseSession();
  auto end = events->ReceiveUntil(base::DeadlineAfter(10s));
  EXPECT_EQ(end.status, ami::RecvStatus::kClosed);
  EXPECT_FALSE(exchange.SendEvent("Newstate"));  // no open session any more

  // The silent ping may still be on its way to the exchange.
  EXPECT_TRUE(exchange.WaitFor([](const ExchangeStats& s) { return s.pings == 3; }));
  // Taken after the wait, so the counters include the last ping. One challenge and no plain login
  // show that the client logged in with a key made from the challenge.
  const ExchangeStats stats = exchange.Stats();
  EXPECT_EQ(stats.connections, 1);
  EXPECT_EQ(stats.logins, 1);
  EXPECT_EQ(stats.challenges, 1);
  EXPECT_EQ(stats.plain_logins, 0);
}

TEST(AutoExchange, RefusesWrongSecretAndHangsUp) {
  AutoExchange exchange({.username = "u", .secret = "p"});
  CapturingConsole console;
  auto conn = Dial(exchange, console);
  ASSERT_TRUE(conn);
  auto events = WatchEvents(*conn, std::chrono::hours(1));
  // The error text comes back to the caller of Login, while the hang-up shows separately, as the
  // close of the event channel.
  auto login = conn->Login("u", "wrong", "call");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().Text(), "Error: Authentication failed");
  auto end = events->ReceiveUntil(base::DeadlineAfter(10s));
  EXPECT_EQ(end.status, ami::RecvStatus::kClosed);
  // Waited for instead of read at once, since the exchange does its counting beside the test.
  EXPECT_TRUE(exchange.WaitFor([](const ExchangeStats& s) { return s.failed_logins == 1; }));

  // A second connection is served as well.
  auto again = Dial(exchange, console);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Login("u", "p", "call"));
  // The refused connection counts too, hence two.
  EXPECT_EQ(exchange.Stats().connections, 2);
  EXPECT_EQ(exchange.Stats().plain_logins, 0);
}

TEST(AutoExchange, WithoutChallengeSupportTheClientLogsInPlainly) {
  AutoExchange exchange({.username = "u", .secret = "p", .challenge = ChallengeMode::kUnsupported});
  CapturingConsole console;
  auto conn = Dial(exchange, console);
  ASSERT_TRUE(conn);
  // The login succeeds although the challenge is refused: the client falls back to sending the
  // secret itself. The refused request does not count as a challenge, and the fallback is reported
  // on the console exactly once, with the exchange's own words.
  EXPECT_TRUE(conn->Login("u", "p", "call"));
  const ExchangeStats stats = exchange.Stats();
  EXPECT_EQ(stats.logins, 1);
  EXPECT_EQ(stats.challenges, 0);
  EXPECT_EQ(stats.plain_logins, 1);
  EXPECT_EQ(console.Count("Login without challenge: Invalid/unknown command: Challenge."), 1);
}

// Drives the login logic directly, without a connection. The steps share one session, so their
// order is part of the test.
TEST(ExchangeLogin, AnswersAsAsteriskDoes) {
  using Outcome = ExchangeLogin::Outcome;
  const LoginRules md5{"u", "p", ChallengeMode::kMd5};
  const LoginRules unsupported{"u", "p", ChallengeMode::kUnsupported};
  // Steps on one session, in order: a key is checked against the challenge handed out on it.
  // A value "key:S" stands for the key made of that challenge and the secret S.
  struct Step {
    const char* name;
    // A reference to one of the two rule sets above, which therefore have to outlive the table.
    const LoginRules& rules;
    const char* action;
    std::vector<std::pair<std::string, std::string>> params;
    Outcome want;
    bool plain;
    // Only a fragment of the reply, because the digits of a challenge are not known in advance.
    std::string reply_has;
  };
  // The same "key:p" is refused before a challenge exists and accepted after one, even though a
  // wrong key was tried in between: a refused attempt does not use the challenge up. The
  // lower-case "md5" checks that the type is matched without regard to case, and the plain login
  // that the MD5 rules still accept the bare secret.
  const Step steps[] = {
      {"key before any challenge",
       md5,
       "Login",
       {{"AuthType", "MD5"}, {"Username", "u"}, {"Key", "key:p"}},
       Outcome::kRefused,
       false,
       "Message: Authentication failed\r\n"},
      {"challenge without AuthType",
       md5,
       "Challenge",
       {},
       Outcome::kRefused,
       false,
       "Message: Must specify AuthType\r\n"},
      {"challenge",
       md5,
       "Challenge",
       {{"AuthType", "md5"}},
       Outcome::kChallenged,
       false,
       "Response: Success\r\nChallenge: "},
      {"key of another secret",
       md5,
       "Login",
       {{"AuthType", "MD5"}, {"Username", "u"}, {"Key", "key:x"}},
       Outcome::kRefused,
       false,
       "Response: Error\r\n"},
      {"right key",
       md5,
       "Login",
       {{"AuthType", "MD5"}, {"Username", "u"}, {"Key", "key:p"}},
       Outcome::kAccepted,
       false,
       "Message: Authentication accepted\r\n"},
      {"right key, other user",
       md5,
       "Login",
       {{"AuthType", "MD5"}, {"Username", "v"}, {"Key", "key:p"}},
       Outcome::kRefused,
       false,
       "Response: Error\r\n"},
      {"plain",
       md5,
       "Login",
       {{"Username", "u"}, {"Secret", "p"}},
       Outcome::kAccepted,
       true,
       "Response: Success\r\n"},
      {"no challenge support",
       unsupported,
       "Challenge",
       {{"AuthType", "MD5"}},
       Outcome::kRefused,
       false,
       "Message: Invalid/unknown command: Challenge."},
  };
  ExchangeLogin session;
  // An action as the exchange's parser hands it over: name and keys in canonical form.
  auto action = [&](const char* name,
                    const std::vector<std::pair<std::string, std::string>>& params) {
    // Builds the message when its step runs, not when the table is made, since a key needs the
    // challenge handed out by an earlier step. For "key:p" the four characters of the prefix are
    // dropped and the digest is taken over the challenge followed by "p".
    ami::Message m;
    m.type = "Action";
    m.value = ami::Canonical(name);
    // The parameters are optional in a message, so they must be created before the first Set, and
    // they exist even for an action without any.
    m.params.emplace();
    for (const auto& [k, v] : params) {
      m.params->Set(ami::Canonical(k),
                    v.starts_with("key:") ? ami::Md5Hex(session.Challenge() + v.substr(4)) : v);
    }
    return m;
  };
  // Filled by the one step that expects a challenge, then compared with a repeated request after
  // the loop, when logins have been accepted and refused in between.
  std::string first_challenge;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto answer = session.Handle(step.rules, action(step.action, step.params));
    // No answer would mean that the session does not regard the action as part of the login; the
    // checks below dereference the answer, so the test stops here in that case.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->outcome, step.want);
    EXPECT_EQ(answer->plain, step.plain);
    EXPECT_NE(answer->reply.find(step.reply_has), std::string::npos) << answer->reply;
    if (step.want == Outcome::kChallenged) {
      EXPECT_FALSE(session.Challenge().empty());
      // The challenge consists of decimal digits only.
      EXPECT_EQ(session.Challenge().find_first_not_of("0123456789"), std::string::npos);
      first_challenge = session.Challenge();
    }
  }
  // The session keeps its challenge; other actions are not the login's.
  EXPECT_EQ(session.Handle(md5, action("Challenge", {{"AuthType", "MD5"}}))->reply,
            WireForm(MakeResponse("Success", "", {{"Challenge", first_challenge}})));
  // An empty result leaves the action to the caller, which has to answer a ping itself.
  EXPECT_FALSE(session.Handle(md5, action("Ping", {})).has_value());
}

}  // namespace
}  // namespace support
