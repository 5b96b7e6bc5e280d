/*
 * Checks the streams and the listener over real loopback sockets: bytes both ways, how a
 * connection's end shows up on each side, and which dials must fail. Three of the stream tests
 * start from Connect, which hands them both ends of one connection. Calls that block until the
 * other side acts run in std::async while the test thread supplies that action. Throughout, a
 * peer's orderly close is a successful read of 0 bytes, while a local Close turns later calls into
 * errors.
 */
#include "support/tcp.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace support {
namespace {

using namespace std::chrono_literals;
using base::DeadlineAfter;
using base::SteadyClock;

// A stream stays null when its side failed to connect, so tests assert both pointers before using
// them.
struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpStream> client;
  std::unique_ptr<TcpStream> server;
};

// Uses EXPECT because gtest's ASSERT macros return without a value, which a function returning
// Pair cannot do.
Pair Connect() {
  Pair p;
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  EXPECT_TRUE(listener) << listener.error().Text();
  p.listener = std::move(*listener);
  // Accept blocks until a peer arrives, so it runs beside Dial. The lambda refers to the local p,
  // which is why get() must finish before p is returned.
  auto accepted = std::async(std::launch::async, [&] { return p.listener->Accept(); });
  auto client = TcpStream::Dial(p.listener->Address(), DeadlineAfter(5s));
  EXPECT_TRUE(client) << client.error().Text();
  auto server = accepted.get();
  EXPECT_TRUE(server) << server.error().Text();
  if (client) p.client = std::move(*client);
  if (server) p.server = std::move(*server);
  return p;
}

// TCP keeps no message boundaries, so 7 bytes may arrive as 3 and then 4. An error or end of
// stream gives a short result, and surplus bytes are kept, so either shows up in the caller's
// comparison.
std::string ReadExactly(TcpStream& s, std::size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    auto r = s.ReadSome(buf, sizeof buf);
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

TEST(Tcp, BytesFlowBothWaysAndPeerCloseIsCleanEnd) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.listener->Address(), "127.0.0.1:" + std::to_string(p.listener->Port()));
  ASSERT_TRUE(p.client->WriteBytes("hello\r\n"));
  EXPECT_EQ(ReadExactly(*p.server, 7), "hello\r\n");
  ASSERT_TRUE(p.server->WriteBytes("world"));
  EXPECT_EQ(ReadExactly(*p.client, 5), "world");
  ASSERT_TRUE(p.server->Close());
  char c;
  auto r = p.client->ReadSome(&c, 1);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 0u);
}

TEST(Tcp, CloseFromAnotherThreadReleasesBlockedRead) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::promise<void> first_read;
  auto read = std::async(std::launch::async, [&] {
    char buf[16];
    auto first = p.client->ReadSome(buf, sizeof buf);  // the byte below
    EXPECT_TRUE(first && *first == 1);
    first_read.set_value();
    return p.client->ReadSome(buf, sizeof buf);  // blocks until Close
  });
  ASSERT_TRUE(p.server->WriteBytes("x"));
  // Without this wait Close could overtake the first read, which would then fail instead of
  // delivering its byte.
  first_read.get_future().wait();
  // The second read may or may not be blocking yet: either way it must fail (not read as the
  // end of the stream) and not hang.
  ASSERT_TRUE(p.client->Close());
  auto r = read.get();
  EXPECT_FALSE(r);
  // Afterwards every operation fails, and so does a second Close.
  char c;
  EXPECT_FALSE(p.client->ReadSome(&c, 1));
  EXPECT_FALSE(p.client->WriteBytes("x"));
  EXPECT_FALSE(p.client->Close());
}

TEST(Tcp, WriteAfterPeerVanishedFailsEventually) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  p.server.reset();
  std::string chunk(64 * 1024, 'x');
  base::Status s;
  // Early writes can succeed because they only fill socket buffers. The loop stops at the first
  // error, or after 1000 chunks of 64 KiB, 62.5 MiB in all.
  for (int i = 0; i < 1000 && s; ++i) s = p.client->WriteBytes(chunk);
  EXPECT_FALSE(s);
}

TEST(Tcp, DialFailures) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::string address = (*listener)->Address();
  ASSERT_TRUE((*listener)->Close());  // nothing listens there any more

  auto refused = TcpStream::Dial(address, DeadlineAfter(5s));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find(address), std::string::npos) << refused.error().Text();

  // The deadline has already passed, so this must fail whatever port 1 would answer.
  auto late = TcpStream::Dial("127.0.0.1:1", SteadyClock::now() - 1s);
  ASSERT_FALSE(late);

  // No port, nothing at all, and an IPv6 address whose missing brackets leave the port ambiguous.
  for (const char* bad : {"127.0.0.1", "", "::1:80"}) {
    auto r = TcpStream::Dial(bad, DeadlineAfter(5s));
    EXPECT_FALSE(r) << bad;
  }
}

TEST(Tcp, DialBracketedIpv6Loopback) {
  auto listener = TcpListener::Listen("::1", 0);
  if (!listener) GTEST_SKIP() << "no IPv6 loopback: " << listener.error().Text();
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  // Listen takes the bare IPv6 address, while Dial needs brackets to separate it from the port.
  auto client = TcpStream::Dial("[::1]:" + std::to_string((*listener)->Port()), DeadlineAfter(5s));
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_TRUE(accepted.get());
}

TEST(TcpListener, CloseReleasesBlockedAccept) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  // Close may come before or after Accept starts blocking; both orders must end in an error.
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  ASSERT_TRUE((*listener)->Close());
  EXPECT_FALSE(accepted.get());
  EXPECT_FALSE((*listener)->Accept());
  EXPECT_FALSE((*listener)->Close());
}

TEST(TcpListener, BadHostFails) { EXPECT_FALSE(TcpListener::Listen("not an address", 0)); }

}  // namespace
}  // namespace support
