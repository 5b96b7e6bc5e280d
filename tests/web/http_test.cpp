// The loopback HTTP server over real sockets: persistent connections, every path and method
// to the one handler, and Close ending both the listener and open connections.
#include "web/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using ::testing::Contains;
using ::testing::Pair;

// A blocking client on one persistent connection.
class Client {
 public:
  explicit Client(const std::string& address) : socket_(context_) {
    auto colon = address.rfind(':');
    Tcp::endpoint endpoint(asio::ip::make_address(address.substr(0, colon)),
                           static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
    socket_.connect(endpoint);
  }

  http::response<http::string_body> Send(http::request<http::string_body> request) {
    request.set(http::field::host, "127.0.0.1");
    request.prepare_payload();
    http::write(socket_, request);
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    return response;
  }

  // Reads until the server closes the connection, for at most `limit`; the error the read
  // ended with, timed_out when the server kept the connection open.
  boost::system::error_code ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    boost::system::error_code ec = asio::error::would_block;
    std::array<char, 512> scratch;
    std::function<void()> next = [&] {
      socket_.async_read_some(asio::buffer(scratch), [&](boost::system::error_code e, std::size_t) {
        if (e) {
          ec = e;
        } else {
          next();
        }
      });
    };
    next();
    context_.restart();
    context_.run_for(limit);
    if (ec == asio::error::would_block) {
      socket_.cancel();
      context_.restart();
      context_.run();
      return asio::error::timed_out;
    }
    return ec;
  }

  // Writes bytes as they are, then reads one response.
  http::response<http::string_body> SendRaw(std::string_view bytes) {
    asio::write(socket_, asio::buffer(bytes));
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    return response;
  }

 private:
  asio::io_context context_;
  Tcp::socket socket_;
  beast::flat_buffer buffer_;
};

Tcp::endpoint Endpoint(const std::string& address) {
  const auto colon = address.rfind(':');
  return Tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                       static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
}

// Writes a request as it is and reads everything until the server closes the connection.
std::string RawExchange(const std::string& address, std::string_view request) {
  asio::io_context context;
  Tcp::socket socket(context);
  socket.connect(Endpoint(address));
  asio::write(socket, asio::buffer(request));
  std::string got;
  std::array<char, 4096> some;
  boost::system::error_code ec;
  while (!ec) {
    const std::size_t n = socket.read_some(asio::buffer(some), ec);
    got.append(some.data(), n);
  }
  return got;
}

// A read's end that says the server closed the connection (not that the wait ran out).
bool ClosedByServer(boost::system::error_code ec) { return ec && ec != asio::error::timed_out; }

std::unique_ptr<HttpServer> Start(HttpHandler handler, HttpLimits limits = {}) {
  auto server = HttpServer::Listen(limits);
  EXPECT_TRUE(server.has_value());
  (*server)->Serve(std::move(handler));
  return std::move(*server);
}

// Echoes what the handler saw, so a test can check the request as parsed.
HttpResponse Echo(const HttpRequest& request) {
  const std::string* agent = request.Header("x-test");
  return HttpResponse{.status = 201,
                      .headers = {{"Content-Type", "text/plain"}, {"X-Frame-Options", "DENY"}},
                      .body = request.method + " " + request.target + " [" +
                              (agent ? *agent : "-") + "] " + request.body};
}

TEST(HttpServerTest, AddressIsLoopbackWithChosenPort) {
  auto server = Start(Echo);
  std::string address = server->Address();
  EXPECT_THAT(address, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_GT(std::stoi(address.substr(10)), 0);
}

TEST(HttpServerTest, EveryMethodAndPathOnOnePersistentConnection) {
  auto server = Start(Echo);
  Client client(server->Address());
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {http::verb::get, "/", "", "GET / [x] "},
      {http::verb::get, "/favicon.ico", "", "GET /favicon.ico [x] "},
      {http::verb::post, "/any/path?submit=1", "a=b&c=d", "POST /any/path?submit=1 [x] a=b&c=d"},
      {http::verb::put, "/x", "body", "PUT /x [x] body"},
      {http::verb::delete_, "/y?q", "", "DELETE /y?q [x] "},
  };
  for (const Case& c : cases) {
    http::request<http::string_body> request{c.method, c.target, 11};
    request.set("X-Test", "x");
    request.body() = c.body;
    auto response = client.Send(std::move(request));
    EXPECT_EQ(response.result_int(), 201) << c.target;
    EXPECT_EQ(response.body(), c.want);
    EXPECT_EQ(response[http::field::content_type], "text/plain");
    EXPECT_EQ(response["X-Frame-Options"], "DENY");
    EXPECT_TRUE(response.keep_alive());
  }
}

TEST(HttpServerTest, HeadersReachTheHandlerWithLowerCaseNames) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  auto server = Start([&](const HttpRequest& request) {
    std::lock_guard lock(mu);
    seen = request.headers;
    return HttpResponse{};
  });
  Client client(server->Address());
  http::request<http::string_body> request{http::verb::get, "/", 11};
  request.set("Sec-Fetch-Site", "same-origin");
  client.Send(std::move(request));
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, Contains(Pair("sec-fetch-site", "same-origin")));
  EXPECT_THAT(seen, Contains(Pair("host", "127.0.0.1")));
}

// A request with two Host headers reaches the handler with both, so that it can refuse it.
TEST(HttpServerTest, ARepeatedHeaderReachesTheHandlerEveryTime) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  auto server = Start([&](const HttpRequest& request) {
    std::lock_guard lock(mu);
    seen = request.headers;
    return HttpResponse{};
  });
  Client client(server->Address());
  client.SendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nHost: evil.example\r\n\r\n");
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, Contains(Pair("host", "127.0.0.1:1")));
  EXPECT_THAT(seen, Contains(Pair("host", "evil.example")));
}

// A body handed over in pieces goes out as it comes: in chunks to an HTTP/1.1 client, whose
// connection then serves its next request; to an HTTP/1.0 one until the close. A HEAD gets
// the head alone, and the writer never runs.
TEST(HttpServerTest, AStreamedBodyGoesOutAsItIsWritten) {
  std::atomic<int> runs{0};
  auto server = Start([&](const HttpRequest& request) {
    HttpResponse response{.status = 200, .headers = {{"Content-Type", "text/csv"}}, .body = {}};
    response.stream = [&, target =
                              request.target](const std::function<bool(std::string_view)>& write) {
      ++runs;
      for (int i = 0; i < 2000; ++i) {
        if (!write(std::string(999, static_cast<char>('a' + i % 26)) + "\n")) return;
      }
    };
    return response;
  });
  std::string want;
  for (int i = 0; i < 2000; ++i) want += std::string(999, static_cast<char>('a' + i % 26)) + "\n";

  Client client(server->Address());
  http::response<http::string_body> response = client.Send({http::verb::get, "/calls.csv", 11});
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_TRUE(response.chunked());
  EXPECT_EQ(response[http::field::content_type], "text/csv");
  EXPECT_EQ(response.body(), want);
  EXPECT_EQ(client.Send({http::verb::get, "/again", 11}).body(), want);

  Client old(server->Address());
  http::response<http::string_body> plain = old.Send({http::verb::get, "/calls.csv", 10});
  EXPECT_FALSE(plain.chunked());
  EXPECT_EQ(plain.body(), want);
  EXPECT_EQ(old.ReadToEnd(), asio::error::eof);
  EXPECT_EQ(runs.load(), 3);

  const std::string head =
      RawExchange(server->Address(),
                  "HEAD /calls.csv HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;  // the head alone
  EXPECT_EQ(runs.load(), 3);
}

// A client that goes away in the middle of a streamed body stops its writer: `write` says so.
TEST(HttpServerTest, AStreamedBodyStopsWhenTheClientIsGone) {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  auto server = Start([&](const HttpRequest&) {
    HttpResponse response;
    response.stream = [&](const std::function<bool(std::string_view)>& write) {
      const std::string piece(64 * 1024, 'x');
      while (write(piece)) {
      }
      std::lock_guard lock(mu);
      stopped = true;
      cv.notify_all();
    };
    return response;
  });
  {
    asio::io_context context;
    Tcp::socket socket(context);
    socket.connect(Endpoint(server->Address()));
    asio::write(socket,
                asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::array<char, 4096> some;
    (void)socket.read_some(asio::buffer(some));
  }  // has read the start, then goes
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return stopped; }));
}

TEST(HttpServerTest, ConnectionCloseIsHonoured) {
  auto server = Start(Echo);
  Client client(server->Address());
  http::request<http::string_body> request{http::verb::get, "/", 11};
  request.keep_alive(false);
  auto response = client.Send(std::move(request));
  EXPECT_FALSE(response.keep_alive());
  EXPECT_EQ(client.ReadToEnd(), asio::error::eof);
}

TEST(HttpServerTest, HeadGetsHeadersWithoutBody) {
  auto server = Start(Echo);
  // A HEAD response carries no body; the client parser must be told so.
  asio::io_context context;
  Tcp::socket socket(context);
  auto address = server->Address();
  socket.connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::stoi(address.substr(10)))));
  http::request<http::string_body> head{http::verb::head, "/", 11};
  head.set(http::field::host, "127.0.0.1");
  http::write(socket, head);
  http::response_parser<http::string_body> parser;
  parser.skip(true);
  beast::flat_buffer buffer;
  http::read(socket, buffer, parser);
  EXPECT_EQ(parser.get().result_int(), 201);
  EXPECT_EQ(parser.get()[http::field::content_length], "11");  // "HEAD / [-] "
  // The connection stays usable: the next request is answered in full.
  http::request<http::string_body> get{http::verb::get, "/next", 11};
  get.set(http::field::host, "127.0.0.1");
  http::write(socket, get);
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  EXPECT_EQ(response.body(), "GET /next [-] ");
}

TEST(HttpServerTest, ThrowingHandlerAnswers500AndKeepsServing) {
  auto server = Start([](const HttpRequest& request) -> HttpResponse {
    if (request.target == "/boom") throw std::runtime_error("boom");
    return HttpResponse{.status = 200, .headers = {}, .body = "fine"};
  });
  Client client(server->Address());
  EXPECT_EQ(client.Send({http::verb::get, "/boom", 11}).result_int(), 500);
  EXPECT_EQ(client.Send({http::verb::get, "/", 11}).body(), "fine");
}

TEST(HttpServerTest, ConnectionsAreServedConcurrently) {
  // The first request blocks in the handler until the second one has been answered: with one
  // thread for all connections this would never finish.
  std::mutex mu;
  std::condition_variable cv;
  bool second_done = false;
  auto server = Start([&](const HttpRequest& request) {
    std::unique_lock lock(mu);
    if (request.target == "/first") {
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return second_done; });
      return HttpResponse{.status = 200, .headers = {}, .body = second_done ? "after" : "alone"};
    }
    second_done = true;
    cv.notify_all();
    return HttpResponse{.status = 200, .headers = {}, .body = "second"};
  });
  std::string first_body;
  std::thread first([&] {
    Client client(server->Address());
    first_body = client.Send({http::verb::get, "/first", 11}).body();
  });
  Client second(server->Address());
  EXPECT_EQ(second.Send({http::verb::get, "/second", 11}).body(), "second");
  first.join();
  EXPECT_EQ(first_body, "after");
}

TEST(HttpServerTest, RequestsBeyondTheHandlerThreadsWaitTheirTurnAndAreAllAnswered) {
  // Two handlers wait (as for a connection attempt); the requests behind them wait for one to
  // be free, then run in turn.
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  int released = 0;
  std::vector<int> released_at_start;  // by the requests that did not wait themselves
  auto server = Start(
      [&](const HttpRequest& request) {
        std::unique_lock lock(mu);
        if (request.target == "/wait") {
          ++waiting;
          cv.notify_all();
          cv.wait_for(lock, std::chrono::seconds(30), [&] { return released > 0; });
          return HttpResponse{.status = 200, .headers = {}, .body = "waited"};
        }
        released_at_start.push_back(released);
        return HttpResponse{.status = 200, .headers = {}, .body = request.target};
      },
      HttpLimits{.handler_threads = 2});
  std::vector<std::thread> clients;
  std::vector<std::string> answers(6);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] {
      Client client(server->Address());
      answers[i] = client.Send({http::verb::get, i < 2 ? "/wait" : "/next", 11}).body();
    });
    if (i == 1) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 2; }));
    }
  }
  {
    std::lock_guard lock(mu);
    released = 1;
  }
  cv.notify_all();
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answers,
            (std::vector<std::string>{"waited", "waited", "/next", "/next", "/next", "/next"}));
  // None of them ran while both threads were held.
  EXPECT_EQ(released_at_start, std::vector<int>(4, 1));
}

TEST(HttpServerTest, CloseEndsListenerAndOpenConnections) {
  auto server = Start(Echo);
  std::string address = server->Address();
  Client idle(address);
  // Make sure the connection has been accepted and is being served.
  EXPECT_EQ(idle.Send({http::verb::get, "/", 11}).result_int(), 201);

  server->Close();
  EXPECT_TRUE(ClosedByServer(idle.ReadToEnd()));

  // New connections are refused, or accepted by nobody and closed at once.
  boost::system::error_code ec;
  try {
    Client late(address);
    http::request<http::string_body> request{http::verb::get, "/", 11};
    late.Send(std::move(request));
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  EXPECT_TRUE(ec);
}

TEST(HttpServerTest, DestructorWithoutServeOrWithBusyConnection) {
  {
    auto server = HttpServer::Listen();
    ASSERT_TRUE(server.has_value());
  }  // never served: the listener just closes
  auto server = Start(Echo);
  Client open_connection(server->Address());
  open_connection.Send({http::verb::get, "/", 11});
  server.reset();  // joins the connection thread, which is waiting for the next request
  EXPECT_TRUE(ClosedByServer(open_connection.ReadToEnd()));
}

// --- Limits ---------------------------------------------------------------------------------

using namespace std::chrono_literals;

TEST(HttpLimitsTest, IdleConnectionsAreClosed) {
  auto server = Start(Echo, HttpLimits{.idle_timeout = 50ms});
  Client served(server->Address());
  EXPECT_EQ(served.Send({http::verb::get, "/", 11}).result_int(), 201);
  EXPECT_EQ(served.ReadToEnd(), asio::error::eof);  // after its answer, nothing more came
  Client silent(server->Address());
  EXPECT_EQ(silent.ReadToEnd(), asio::error::eof);  // never sent a request
  // Half a request line, then nothing: the whole request must come within the period.
  Client slow(server->Address());
  http::response<http::string_body> ignored;
  EXPECT_THROW(ignored = slow.SendRaw("GET / HT"), boost::system::system_error);
}

TEST(HttpLimitsTest, BodyOverTheLimitIsAnswered413) {
  auto server = Start(Echo, HttpLimits{.body_limit = 1000});
  {
    Client client(server->Address());
    http::request<http::string_body> at_limit{http::verb::post, "/", 11};
    at_limit.body() = std::string(1000, 'a');
    EXPECT_EQ(client.Send(std::move(at_limit)).result_int(), 201);
  }
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"declared length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'a')},
      {"declared length, waiting for 100-continue",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n"},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
                      std::string(1001, 'a') + "\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Client client(server->Address());
    http::response<http::string_body> response = client.SendRaw(c.request);
    EXPECT_EQ(response.result_int(), 413) << c.name;
    EXPECT_FALSE(response.keep_alive()) << c.name;
    EXPECT_TRUE(ClosedByServer(client.ReadToEnd())) << c.name;
  }
}

TEST(HttpLimitsTest, AtTheCapTheConnectionIdleLongestMakesRoom) {
  // Idle connections (a browser's kept-alive ones, a monitor's) do not time out here: only the
  // cap can end them.
  auto server = Start(Echo, HttpLimits{.max_connections = 3, .idle_timeout = 60s});
  // Each one is being served once it has had an answer; the first has waited longest since.
  Client first(server->Address());
  Client second(server->Address());
  Client third(server->Address());
  for (Client* client : {&first, &second, &third}) {
    EXPECT_EQ(client->Send({http::verb::get, "/", 11}).result_int(), 201);
  }

  Client fourth(server->Address());
  EXPECT_EQ(fourth.Send({http::verb::get, "/new", 11}).body(), "GET /new [-] ");
  EXPECT_TRUE(ClosedByServer(first.ReadToEnd()));
  // The others are served on, and the next newcomer closes the one now idle longest.
  EXPECT_EQ(third.Send({http::verb::get, "/", 11}).result_int(), 201);
  EXPECT_EQ(fourth.Send({http::verb::get, "/", 11}).result_int(), 201);
  Client fifth(server->Address());
  EXPECT_EQ(fifth.Send({http::verb::get, "/", 11}).result_int(), 201);
  EXPECT_TRUE(ClosedByServer(second.ReadToEnd()));
  EXPECT_EQ(third.Send({http::verb::get, "/", 11}).result_int(), 201);
}

TEST(HttpLimitsTest, WhenEveryConnectionIsBusyOneMoreIsClosed) {
  std::mutex mu;
  std::condition_variable cv;
  int handling = 0;
  bool release = false;
  auto server = Start(
      [&](const HttpRequest& request) {
        std::unique_lock lock(mu);
        ++handling;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return release; });
        return Echo(request);
      },
      HttpLimits{.max_connections = 2, .idle_timeout = 60s});
  std::vector<int> answers(2);
  std::vector<std::thread> busy;
  for (int& answer : answers) {
    busy.emplace_back([&server, &answer] {
      Client client(server->Address());
      answer = client.Send({http::verb::get, "/slow", 11}).result_int();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return handling == 2; }));
  }
  Client refused(server->Address());
  EXPECT_TRUE(ClosedByServer(refused.ReadToEnd()));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(answers, (std::vector<int>{201, 201}));
}

}  // namespace
}  // namespace web
