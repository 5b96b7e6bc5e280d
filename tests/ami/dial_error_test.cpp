// A failed dial's error: the text as printed, and the kind its reason gives.
#include "ami/dial_error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace ami {
namespace {

namespace asio = boost::asio;
using base::ErrorKind;

TEST(DialErrorTest, EachReasonItsKind) {
  const struct {
    boost::system::error_code reason;
    ErrorKind kind;
  } cases[] = {
      {asio::error::connection_refused, ErrorKind::kRefused},
      {asio::error::host_not_found, ErrorKind::kUnknownHost},
      {asio::error::host_not_found_try_again, ErrorKind::kUnknownHost},
      {asio::error::no_data, ErrorKind::kUnknownHost},
      {asio::error::network_unreachable, ErrorKind::kUnreachable},
      {asio::error::host_unreachable, ErrorKind::kUnreachable},
      {asio::error::timed_out, ErrorKind::kDialTimeout},
      {asio::error::service_not_found, ErrorKind::kAddress},
      {asio::error::connection_reset, ErrorKind::kDial},
  };
  for (const auto& c : cases) {
    const base::Error error = DialError("10.0.0.5:5038", c.reason);
    EXPECT_EQ(error.Kind(), c.kind) << c.reason.message();
    EXPECT_EQ(error.Text(), "dial tcp 10.0.0.5:5038: " + c.reason.message());
  }
}

// The system's own answer for a loopback port where nothing listens is a refusal.
TEST(DialErrorTest, NothingListeningIsRefused) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  const asio::ip::tcp::endpoint closed = holder.local_endpoint();
  holder.close();  // the port is free again, and nothing listens on it
  asio::ip::tcp::socket socket(io);
  boost::system::error_code reason;
  socket.connect(closed, reason);
  ASSERT_TRUE(reason);
  EXPECT_EQ(DialError("127.0.0.1:" + std::to_string(closed.port()), reason).Kind(),
            ErrorKind::kRefused);
}

}  // namespace
}  // namespace ami
