// The loopback HTTP server over real sockets: persistent connections, every path and method
// to the one handler, and Close ending both the listener and open connections.
#include "server/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ::testing::Contains;
using ::testing::Pair;

// A blocking client on one persistent connection.
class Client {
 public:
  explicit Client(const std::string& address) : socket_(context_) {
    auto colon = address.rfind(':');
    tcp::endpoint endpoint(asio::ip::make_address(address.substr(0, colon)),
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

  // Reads until the server closes the connection; the error the read ended with.
  boost::system::error_code ReadToEnd() {
    boost::system::error_code ec;
    char byte;
    while (!ec) asio::read(socket_, asio::buffer(&byte, 1), ec);
    return ec;
  }

 private:
  asio::io_context context_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

std::unique_ptr<HttpServer> Start(HttpHandler handler) {
  auto server = HttpServer::Listen();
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
  tcp::socket socket(context);
  auto address = server->Address();
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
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

TEST(HttpServerTest, CloseEndsListenerAndOpenConnections) {
  auto server = Start(Echo);
  std::string address = server->Address();
  Client idle(address);
  // Make sure the connection has been accepted and is being served.
  EXPECT_EQ(idle.Send({http::verb::get, "/", 11}).result_int(), 201);

  server->Close();
  EXPECT_NE(idle.ReadToEnd(), boost::system::error_code());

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
  EXPECT_NE(open_connection.ReadToEnd(), boost::system::error_code());
}

}  // namespace
}  // namespace server
