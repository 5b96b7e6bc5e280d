// HTTP/1.1 serving over Boost.Beast. Asio and Beast stay inside this file.
//
// Threads: the serving thread runs the listener's io_context (accepting only); every accepted
// connection runs on a thread of its own with an io_context of its own, driving its socket
// with asynchronous operations one at a time, each with a deadline. Stopping a connection is a
// handler posted to that io_context, so no socket is ever touched by two threads at once, on
// any platform.
#include "web/http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <exception>
#include <limits>
#include <list>
#include <optional>
#include <thread>

#include "base/mutex.hpp"
#include "base/text.hpp"

namespace web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

// After a 413 the rest of the refused body is read and dropped, up to this much, so that the
// client sees the answer rather than a reset connection.
constexpr std::size_t kRefusedBodyDrain = 1 << 20;

HttpRequest ToRequest(const http::request<http::string_body>& in) {
  HttpRequest out;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  for (const auto& field : in) {
    out.headers.emplace_back(base::AsciiLower(field.name_string()), std::string(field.value()));
  }
  out.body = in.body();
  return out;
}

HttpResponse CallHandler(const HttpHandler& handler, const HttpRequest& request) {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return HttpResponse{.status = 500,
                        .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                        .body = e.what()};
  } catch (...) {
    return HttpResponse{.status = 500, .headers = {}, .body = {}};
  }
}

// One accepted connection and the thread serving it. Stop is thread-safe; the owner joins.
class Connection {
 public:
  Connection(std::unique_ptr<asio::io_context> context, Tcp::socket socket,
             const HttpHandler& handler, const HttpLimits& limits)
      : context_(std::move(context)),
        socket_(std::move(socket)),
        handler_(handler),
        limits_(limits) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Connection() { Join(); }

  // Shuts the socket down from its own thread: a pending read or write ends at once, and the
  // serving loop ends before reading another request.
  void Stop() {
    stopping_ = true;
    asio::post(*context_, [this] {
      error_code ignored;
      socket_.shutdown(Tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
    });
  }

  // Ends the connection to make room for another: at once while it waits for a request (the
  // read ends, the client sees the connection close), else once its answer is written. Runs
  // the check on the connection's own thread, so a request that has just arrived is answered.
  void Evict() {
    stopping_ = true;
    asio::post(*context_, [this] {
      if (idle_since_ == kBusy || answering_) return;
      error_code ignored;
      socket_.shutdown(Tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
    });
  }

  bool Done() const { return done_; }
  // Stopped, or asked to end: no longer counted against the cap.
  bool Leaving() const { return stopping_ || done_; }
  // When it began waiting for its next request (a request partly read included), or nullopt
  // while a request is handled or answered.
  std::optional<std::chrono::steady_clock::time_point> IdleSince() const {
    const std::int64_t since = idle_since_;
    if (since == kBusy) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr std::int64_t kBusy = std::numeric_limits<std::int64_t>::min();

  void MarkIdle() { idle_since_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

  Deadline NextDeadline() const { return std::chrono::steady_clock::now() + limits_.idle_timeout; }

  // Runs one asynchronous operation (and any posted Stop) to its end or to the deadline, when
  // the socket is closed and the operation ends aborted; its error (none on success).
  template <class Start>
  error_code Await(Start start, Deadline deadline) {
    error_code result = asio::error::would_block;
    bool finished = false;
    start([&](error_code ec, std::size_t) {
      result = ec;
      finished = true;
    });
    context_->restart();
    context_->run_until(deadline);
    if (!finished) {
      error_code ignored;
      socket_.close(ignored);
      context_->restart();
      context_->run();
      return asio::error::timed_out;
    }
    return result;
  }

  // Answers 413 and closes: the request's body is over the limit, and the handler never sees it.
  void RefuseBody(unsigned version, beast::flat_buffer& buffer) {
    http::response<http::string_body> response{http::status::payload_too_large, version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "Request body too large\n";
    response.keep_alive(false);
    response.prepare_payload();
    const Deadline deadline = NextDeadline();
    if (Await([&](auto done) { http::async_write(socket_, response, done); }, deadline)) return;
    error_code ignored;
    socket_.shutdown(Tcp::socket::shutdown_send, ignored);
    // Closing with unread bytes would reset the connection, and the client could lose the
    // answer: read what is left of the body first, within bounds.
    std::size_t drained = buffer.size();
    std::array<char, 4096> scratch;
    while (drained < kRefusedBodyDrain) {
      std::size_t got = 0;
      error_code ec = Await(
          [&](auto done) {
            socket_.async_read_some(asio::buffer(scratch),
                                    [&got, done](error_code e, std::size_t n) {
                                      got = n;
                                      done(e, n);
                                    });
          },
          deadline);
      if (ec) return;
      drained += got;
    }
  }

  void Run() {
    try {
      Serve();
    } catch (...) {
      // An allocation failure or the like ends this connection only.
    }
    error_code ignored;
    socket_.shutdown(Tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    done_ = true;
  }

  void Serve() {
    beast::flat_buffer buffer;
    while (!stopping_) {
      if (idle_since_ == kBusy) MarkIdle();  // after an answer, idle since it was written
      http::request_parser<http::string_body> parser;
      parser.body_limit(limits_.body_limit);
      // The whole next request, headers and body, must arrive within the idle period.
      const Deadline deadline = NextDeadline();
      if (error_code ec =
              Await([&](auto done) { http::async_read_header(socket_, buffer, parser, done); },
                    deadline)) {
        // A declared length over the limit ends the header's read.
        if (ec == http::error::body_limit) RefuseBody(parser.get().version(), buffer);
        return;
      }
      const unsigned version = parser.get().version();
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, version};
        if (Await([&](auto done) { http::async_write(socket_, proceed, done); }, NextDeadline())) {
          return;
        }
      }
      if (error_code ec = Await([&](auto done) { http::async_read(socket_, buffer, parser, done); },
                                deadline)) {
        if (ec == http::error::body_limit) RefuseBody(version, buffer);  // a chunked body
        return;
      }
      http::request<http::string_body> request = parser.release();
      idle_since_ = kBusy;

      HttpResponse answer = CallHandler(handler_, ToRequest(request));
      http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                                 request.version()};
      for (auto& [name, value] : answer.headers) response.insert(name, value);
      response.keep_alive(request.keep_alive());
      if (request.method() == http::verb::head) {
        response.content_length(answer.body.size());
      } else {
        response.body() = std::move(answer.body);
        response.prepare_payload();
      }
      // Idle from the moment its answer leaves: a client that has read it and opens another
      // connection finds this one idle. An eviction meanwhile waits for the write to finish.
      answering_ = true;
      MarkIdle();
      const error_code written =
          Await([&](auto done) { http::async_write(socket_, response, done); }, NextDeadline());
      answering_ = false;
      if (written || !response.keep_alive()) return;
    }
  }

  // Declared before the socket: the socket must be destroyed first.
  std::unique_ptr<asio::io_context> context_;
  Tcp::socket socket_;
  const HttpHandler& handler_;  // owned by the HttpServer, unchanged while serving
  const HttpLimits limits_;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> done_ = false;
  // Written on the connection's thread; read there and by the server's accepting thread.
  std::atomic<std::int64_t> idle_since_ = kBusy;
  bool answering_ = false;  // the connection's thread only: an answer is being written
  std::thread thread_;
};

}  // namespace

const std::string* HttpRequest::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

struct HttpServer::Impl {
  explicit Impl(HttpLimits limits) : limits_(limits) {}

  const HttpLimits limits_;
  asio::io_context context_;
  Tcp::acceptor acceptor_{context_};  // used by the serving thread; by Close before it starts
  std::string address_;               // set by Listen, then only read

  // Taken alone: nothing else is locked while it is held.
  base::Mutex mu_;
  // Set once by Serve, before the serving thread starts; connections keep a reference to it,
  // which stays valid and unchanged while they are served.
  HttpHandler handler_ GUARDED_BY(mu_);
  bool serving_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::list<std::unique_ptr<Connection>> connections_ GUARDED_BY(mu_);
  std::thread serve_thread_;  // started under mu_ by Serve, joined by ~HttpServer

  // Runs on the serving thread only.
  void AcceptNext() {
    auto connection_context = std::make_unique<asio::io_context>();
    asio::io_context& target = *connection_context;
    acceptor_.async_accept(target, [this, owned = std::move(connection_context)](
                                       error_code ec, Tcp::socket socket) mutable {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) Adopt(owned, socket);
      AcceptNext();
    });
  }

  // Whether one more connection may be served. At the cap, the connection that has waited
  // longest for a request is asked to end (idle browser or monitor connections must not lock
  // the page out until they time out); when every one is busy with a request, there is no
  // room. Connections asked to end leave within moments, but are bounded all the same.
  bool MakeRoom() REQUIRES(mu_) {
    if (connections_.size() >= 2 * limits_.max_connections) return false;
    std::size_t staying = 0;
    Connection* longest = nullptr;
    std::chrono::steady_clock::time_point longest_since{};
    for (const std::unique_ptr<Connection>& c : connections_) {
      if (c->Leaving()) continue;
      ++staying;
      const auto since = c->IdleSince();
      if (since && (longest == nullptr || *since < longest_since)) {
        longest = c.get();
        longest_since = *since;
      }
    }
    if (staying < limits_.max_connections) return true;
    if (longest == nullptr) return false;
    longest->Evict();
    return true;
  }

  // Moves the socket and its io_context into a new Connection, or leaves both to the accept
  // handler, whose socket argument is destroyed (and closed) before its io_context.
  void Adopt(std::unique_ptr<asio::io_context>& connection_context, Tcp::socket& socket)
      EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closed_) return;
    // Reap connections whose threads have ended, so a long session does not pile them up.
    std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) { return c->Done(); });
    if (!MakeRoom()) return;  // closed, served by no thread
    connections_.push_back(std::make_unique<Connection>(std::move(connection_context),
                                                        std::move(socket), handler_, limits_));
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(HttpLimits limits) {
  auto impl = std::make_unique<Impl>(limits);
  try {
    Tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor_.open(endpoint.protocol());
    impl->acceptor_.bind(endpoint);
    impl->acceptor_.listen(asio::socket_base::max_listen_connections);
    Tcp::endpoint local = impl->acceptor_.local_endpoint();
    impl->address_ = local.address().to_string() + ":" + std::to_string(local.port());
  } catch (const boost::system::system_error& e) {
    return base::Fail(e.code().message());
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  Close();
  if (impl_->serve_thread_.joinable()) impl_->serve_thread_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    base::MutexLock lock(impl_->mu_);
    connections.swap(impl_->connections_);
  }
  connections.clear();  // each destructor joins its thread
}

void HttpServer::Serve(HttpHandler handler) {
  base::MutexLock lock(impl_->mu_);
  if (impl_->serving_ || impl_->closed_) return;
  impl_->serving_ = true;
  impl_->handler_ = std::move(handler);
  impl_->serve_thread_ = std::thread([impl = impl_.get()] {
    try {
      impl->AcceptNext();
      impl->context_.run();
    } catch (...) {
      // The serving task's result is not looked at; its connections live on until Close.
    }
  });
}

std::string HttpServer::Address() const { return impl_->address_; }

void HttpServer::Close() {
  base::MutexLock lock(impl_->mu_);
  if (impl_->closed_) return;
  impl_->closed_ = true;
  for (auto& connection : impl_->connections_) connection->Stop();
  if (impl_->serving_) {
    asio::post(impl_->context_, [impl = impl_.get()] {
      error_code ignored;
      impl->acceptor_.close(ignored);
    });
  } else {
    error_code ignored;
    impl_->acceptor_.close(ignored);
  }
}

}  // namespace web
