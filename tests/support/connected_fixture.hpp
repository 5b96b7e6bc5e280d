// A test fixture with a fake exchange and a connection to it (logged out, session accepted,
// not yet watched): what the keep-alive and pipeline tests start over.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ami/chan.hpp"
#include "ami/conn.hpp"
#include "base/clock.hpp"
#include "support/capturing_console.hpp"
#include "support/fake_exchange.hpp"

namespace support {

class ConnectedFixture : public ::testing::Test {
 protected:
  static constexpr auto kLong = std::chrono::seconds(10);  // a wait that must not expire

  void SetUp() override {
    ami::ConnOptions options;
    options.console = &console_;
    options.clocks = conn_clocks_;
    auto c = ami::NewConn(exchange_.Address(), options);
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = *c;
    ASSERT_TRUE(exchange_.Accept());
  }

  // Receives a ping at the exchange and returns its ActionID.
  std::string ExpectPing() {
    auto m = exchange_.Receive(kLong);
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    if (!m) return {};
    EXPECT_EQ((*m)->type, "Action");
    EXPECT_EQ((*m)->value, "Ping");
    EXPECT_EQ((*m)->params->size(), 1u);  // only the ActionID
    return std::string((*m)->Param("Actionid"));
  }

  // What the connection stamps the messages it reads with; set before SetUp.
  base::Clocks conn_clocks_;
  CapturingConsole console_;
  FakeExchange exchange_;
  std::shared_ptr<ami::Conn> conn_;
};

}  // namespace support
