// The automatic exchange serves a real connection the way the service core will use it.
#include "support/fake_exchange.hpp"

#include <gtest/gtest.h>

#include "asterisk/conn.hpp"
#include "support/capturing_console.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<asterisk::Conn> Dial(AutoExchange& exchange, CapturingConsole& console) {
  asterisk::ConnOptions options;
  options.console = &console;
  auto c = asterisk::NewConn(exchange.Address(), options);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

base::Result<asterisk::MessagePtr> Ping(asterisk::Conn& conn, base::Nanos timeout) {
  asterisk::Message ping;
  ping.Type = "Action";
  ping.Value = "ping";
  return conn.ActionSingleTimeout(ping, timeout);
}

TEST(AutoExchange, ServesLoginPingsEventsAndClose) {
  AutoExchange exchange({.username = "u", .secret = "p"});
  CapturingConsole console;
  auto conn = Dial(exchange, console);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Login("u", "p", "call"));
  EXPECT_TRUE(exchange.WaitLoggedIn());

  for (PingMode mode : {PingMode::kWithActionId, PingMode::kWithoutActionId}) {
    exchange.SetPingMode(mode);
    auto pong = Ping(*conn, 10s);
    ASSERT_TRUE(pong) << pong.error().Text();
    EXPECT_EQ((*pong)->Param("Ping"), "Pong");
    EXPECT_EQ((*pong)->Params->Find("Actionid").has_value(), mode == PingMode::kWithActionId);
  }
  exchange.SetPingMode(PingMode::kSilent);
  EXPECT_FALSE(Ping(*conn, 20ms));

  ASSERT_TRUE(exchange.SendEvent("Newchannel", {{"CallerIDNum", "100"}}));
  auto ev = conn->Events()->ReceiveUntil(base::DeadlineAfter(10s));
  ASSERT_EQ(ev.status, base::RecvStatus::kValue);
  EXPECT_EQ((*ev.value)->Param("Calleridnum"), "100");

  exchange.CloseSession();
  auto end = conn->Events()->ReceiveUntil(base::DeadlineAfter(10s));
  EXPECT_EQ(end.status, base::RecvStatus::kClosed);
  EXPECT_FALSE(exchange.SendEvent("Newstate"));  // no open session any more

  // The silent ping may still be on its way to the exchange.
  EXPECT_TRUE(exchange.WaitFor([](const ExchangeStats& s) { return s.pings == 3; }));
  const ExchangeStats stats = exchange.Stats();
  EXPECT_EQ(stats.connections, 1);
  EXPECT_EQ(stats.logins, 1);
}

TEST(AutoExchange, RefusesWrongSecretAndHangsUp) {
  AutoExchange exchange({.username = "u", .secret = "p"});
  CapturingConsole console;
  auto conn = Dial(exchange, console);
  ASSERT_TRUE(conn);
  auto login = conn->Login("u", "wrong", "call");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().Text(), "Error: Authentication failed");
  auto end = conn->Events()->ReceiveUntil(base::DeadlineAfter(10s));
  EXPECT_EQ(end.status, base::RecvStatus::kClosed);
  EXPECT_TRUE(exchange.WaitFor([](const ExchangeStats& s) { return s.failed_logins == 1; }));

  // A second connection is served as well.
  auto again = Dial(exchange, console);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Login("u", "p", "call"));
  EXPECT_EQ(exchange.Stats().connections, 2);
}

}  // namespace
}  // namespace support
