// A small HTTP/1.1 server on a loopback listener (Boost.Beast inside http.cpp only).
//
// Every request on every path and method goes to one handler. One loop (a thread the server
// owns) serves every connection (persistent connections allowed); the handlers run on a few
// threads of the server's own (HttpLimits::handler_threads), so a handler that waits holds up
// no connection while another thread is free; requests beyond them wait their turn and are
// handled in the order they came. The page has one user, so its limits are small (HttpLimits): at
// the cap, a new connection makes the one that has waited longest for a request close (or, when all
// are busy with a request, is closed itself at once), a connection that sends no complete request
// for the idle period is closed, and a body over the limit is answered 413 and its connection
// closed. Thread-safe: Close may be called from any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace web {

struct HttpRequest {
  std::string method;                                        // "GET", "POST", ...
  std::string target;                                        // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first header of that (lower-case) name, or nullptr.
  const std::string* Header(std::string_view lower_name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Hands a body over in pieces, for an answer too big to build in memory; when set, it is the
  // body instead of `body`. It runs on the handler's task once the head is written, and gives
  // each piece to `write`, which returns once the piece is sent (chunked; to an HTTP/1.0
  // client as it comes, the connection then closing), or false when the client is gone and the
  // writer should stop. Never run for HEAD.
  using BodyWriter = std::function<void(const std::function<bool(std::string_view)>& write)>;
  BodyWriter stream{};
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpLimits {
  // Connections served at once. One more closes the connection that has waited longest for its
  // next request; it is closed itself as soon as it is accepted only when every connection is
  // busy with a request. A browser opens up to six to one host.
  std::size_t max_connections = 16;
  // How long a connection may take to send its next whole request (headers and body) after
  // the previous answer, or a response may take to be written.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(5);
  // The largest request body; a larger one is answered 413. The page's form is tiny.
  std::uint64_t body_limit = 64 * 1024;
  // Handlers run at once, at most. Two: a submit and a second tab may both wait for a
  // connection attempt, and the requests behind them wait no longer than it.
  std::size_t handler_threads = 2;
};

class HttpServer {
 public:
  // Opens the listener on 127.0.0.1 with a system-chosen port. Serving starts with Serve.
  static base::Result<std::unique_ptr<HttpServer>> Listen(HttpLimits limits = {});
  ~HttpServer();  // closes the listener and every connection, joins the loop and the handlers

  // Starts the loop: accepts connections until Close.
  void Serve(HttpHandler handler);
  // "127.0.0.1:PORT".
  std::string Address() const;
  // Calls `on_readable` on the server's loop each time descriptor `fd` (a listening socket of
  // the program's, which stays the caller's to close, after the server) becomes readable; it
  // must not block. For a small answer the program gives that needs no thread of its own.
  // POSIX only: elsewhere it does nothing and returns false.
  bool Watch(int fd, std::function<void()> on_readable);
  // Closes the listener and every connection; the loop ends once running handlers have.
  void Close();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
