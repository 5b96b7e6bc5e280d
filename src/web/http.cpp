// HTTP/1.1 serving over Boost.Beast. Asio and Beast stay inside this file.
//
// Threads: one loop (the server's io_context on its own thread) accepts and drives every
// connection's socket with asynchronous operations, one at a time per connection, each with a
// deadline. A request's handler runs on the handlers' worker (a few threads that start on
// demand; a handler may wait, as a submit waits for its connection attempt), and its answer is
// posted back to the loop, which writes it; so no socket is ever touched by two threads, on any
// platform, and an idle server holds one thread once the handlers' threads have ended.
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
#include <system_error>
#include <thread>

#include "base/mutex.hpp"
#include "base/text.hpp"
#include "base/worker.hpp"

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

// The hand-over between a streamed body's writer (on the handler's task) and the loop: the
// writer waits for each write it asked for to be done.
class StreamPipe {
 public:
  // The writer: a write is asked for.
  void Begin() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    pending_ = true;
  }
  // The loop: the write asked for is done (ok), or cannot be (the client is gone).
  void Done(bool ok) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    pending_ = false;
    ok_ = ok_ && ok;
    cv_.NotifyAll();
  }
  // The writer: waits for the write asked for; false once one has failed.
  bool Wait() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return !pending_; });
    return ok_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool ok_ GUARDED_BY(mu_) = true;
};

// One accepted connection, served by asynchronous operations on the server's loop, one at a
// time, each with a deadline. Everything here runs on the loop but the handler, which runs on
// the handlers' worker (it may wait: a submit waits for its connection attempt), whose answer
// the loop writes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& loop, Tcp::socket socket)
      : loop_(loop), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void Start() { ReadRequest(); }

  // Ends the connection now (the server closes).
  void Stop() {
    leaving_ = true;
    Shut();
  }
  // Ends the connection to make room for another: at once while it waits for a request, else
  // once its answer is written.
  void Evict() {
    leaving_ = true;
    if (state_ == State::kReading) Shut();
  }
  // Asked to end, or ended: no longer counted against the cap.
  bool Leaving() const { return leaving_; }
  bool Done() const { return state_ == State::kDone; }
  // When it began waiting for its next request (a request partly read included; from the
  // moment its last answer started to leave), or nullopt while a request is handled.
  std::optional<std::chrono::steady_clock::time_point> IdleSince() const {
    if (state_ == State::kHandling || state_ == State::kDone) return std::nullopt;
    return idle_since_;
  }

  // The handler's answer, on the loop.
  void Answer(HttpResponse answer);
  // A streamed answer, on the loop: its head (`pipe` is told when it is written), each piece
  // of its body, and its end.
  void AnswerHead(HttpResponse answer, std::shared_ptr<StreamPipe> pipe);
  void WritePiece(std::string piece, std::shared_ptr<StreamPipe> pipe);
  void EndStream(std::shared_ptr<StreamPipe> pipe);

 private:
  enum class State { kReading, kHandling, kWriting, kDone };

  void ReadRequest();
  void OnHeader(const error_code& ec);
  void ReadBody();
  void OnBody(const error_code& ec);
  void RefuseBody(unsigned version);
  void Drain(std::size_t drained);
  void WriteAnswer();
  void OnWritten(const error_code& ec);
  // Ends the read or write in flight by closing the socket after `after`.
  void ArmDeadline(std::chrono::steady_clock::duration after);
  void Shut();

  HttpServer::Impl& loop_;
  Tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::chrono::steady_clock::time_point read_deadline_{};
  std::unique_ptr<http::response<http::string_body>> response_;
  std::unique_ptr<http::response<http::empty_body>> proceed_;
  // A streamed answer's head and the piece being written.
  std::unique_ptr<http::response<http::empty_body>> stream_head_;
  std::unique_ptr<http::response_serializer<http::empty_body>> stream_serializer_;
  std::string piece_;
  bool chunked_ = false;  // the streamed body goes in chunks (else until the close)
  std::array<char, 4096> scratch_{};
  State state_ = State::kReading;
  bool leaving_ = false;
  bool head_ = false;  // the request in hand is a HEAD: its answer carries no body
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
};

}  // namespace

// How long an idle handler thread waits for the next request before it ends: an open page
// asks for its status every few seconds.
constexpr std::chrono::seconds kHandlerLinger{5};

struct HttpServer::Impl {
  explicit Impl(HttpLimits limits)
      : limits_(limits),
        handlers_({.name = "page handler",
                   .threads = std::max<std::size_t>(limits.handler_threads, 1),
                   .linger = kHandlerLinger}) {}

  const HttpLimits limits_;
  asio::io_context context_;
  Tcp::acceptor acceptor_{context_};
  std::string address_;  // set by Listen, then only read

  // Guards the start and the close against each other; the loop's own state needs no lock.
  base::Mutex mu_;
  bool serving_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread loop_thread_;  // started under mu_ by Serve, joined by ~HttpServer
  // Set by Close: a request still waiting for a handler thread is not handled (its connection
  // is closed, and its answer would be dropped).
  std::atomic<bool> closing_{false};

  // The loop's (and, after the loop has ended, the destructor's).
  HttpHandler handler_;  // set by Serve before the loop starts
  std::list<std::shared_ptr<Session>> sessions_;
  bool stopping_ = false;
  // Runs the handlers; after the loop's io_context, so it is stopped before that goes.
  base::Worker handlers_;

  void AcceptNext() {
    acceptor_.async_accept([this](error_code ec, Tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open() || stopping_) return;
      if (!ec) Adopt(std::move(socket));
      AcceptNext();
    });
  }

  // Whether one more connection may be served. At the cap, the connection that has waited
  // longest for a request is asked to end (idle browser or monitor connections must not lock
  // the page out until they time out); when every one is busy with a request, there is no
  // room. Connections asked to end leave within moments, but are bounded all the same.
  bool MakeRoom() {
    if (sessions_.size() >= 2 * limits_.max_connections) return false;
    std::size_t staying = 0;
    Session* longest = nullptr;
    std::chrono::steady_clock::time_point longest_since{};
    for (const std::shared_ptr<Session>& c : sessions_) {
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

  void Adopt(Tcp::socket socket) {
    std::erase_if(sessions_, [](const std::shared_ptr<Session>& c) { return c->Done(); });
    if (!MakeRoom()) return;  // the socket is closed as it goes
    sessions_.push_back(std::make_shared<Session>(*this, std::move(socket)));
    sessions_.back()->Start();
  }

  // Runs the handler on the handlers' worker, in turn; the answer comes back to the loop, and so
  // does the session, which is only ever let go of there.
  void Handle(const std::shared_ptr<Session>& session, HttpRequest request) {
    auto task = [this, session, request = std::move(request)]() mutable {
      HttpResponse answer;
      const bool handled = !closing_.load();
      if (handled) answer = CallHandler(handler_, request);
      const bool streamed = static_cast<bool>(answer.stream);
      if (streamed) {
        Stream(session, std::move(answer), request.method == "HEAD");
        answer = HttpResponse{};
      }
      asio::post(context_, [session = std::move(session), answer = std::move(answer),
                            answered = handled && !streamed]() mutable {
        if (answered) session->Answer(std::move(answer));
      });
    };
    try {
      (void)handlers_.Post(std::move(task));
    } catch (const std::system_error&) {
      session->Stop();  // no thread to handle it: the client sees the connection close
    }
  }

  // On the handler's task: writes a streamed answer, the loop writing each piece while the
  // writer waits. The loop keeps running until the stream has ended (a close meanwhile makes
  // every write fail, and the writer stops).
  void Stream(const std::shared_ptr<Session>& session, HttpResponse answer, bool head) {
    auto keep_running = asio::make_work_guard(context_);
    auto pipe = std::make_shared<StreamPipe>();
    HttpResponse::BodyWriter writer = std::move(answer.stream);
    answer.stream = nullptr;
    pipe->Begin();
    asio::post(context_, [session, answer = std::move(answer), pipe]() mutable {
      session->AnswerHead(std::move(answer), pipe);
    });
    // A HEAD's answer ends with its head (the loop sees to it).
    if (pipe->Wait() && !head) {
      // A piece is sent once it is this big (or at the end): fewer, fuller writes.
      constexpr std::size_t kPiece = 32 * 1024;
      std::string gathered;
      auto send = [&](std::string piece) {
        pipe->Begin();
        asio::post(context_, [session, piece = std::move(piece), pipe]() mutable {
          session->WritePiece(std::move(piece), pipe);
        });
        return pipe->Wait();
      };
      bool ok = true;
      try {
        writer([&](std::string_view piece) {
          if (!ok) return false;
          gathered.append(piece);
          if (gathered.size() >= kPiece) ok = send(std::exchange(gathered, std::string()));
          return ok;
        });
      } catch (...) {
        ok = false;  // the body is cut short: the client sees no proper end
      }
      if (ok && !gathered.empty()) ok = send(std::move(gathered));
      if (ok) {
        pipe->Begin();
        asio::post(context_, [session, pipe] { session->EndStream(pipe); });
        (void)pipe->Wait();
      } else {
        asio::post(context_, [session] { session->Stop(); });
      }
    }
  }

  void StopAll() {
    stopping_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    for (const std::shared_ptr<Session>& c : sessions_) c->Stop();
#ifdef BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR
    for (auto& watched : watched_) {
      watched->cancel(ignored);
      (void)watched->release();  // the descriptor stays its owner's
    }
#endif
  }

#ifdef BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR
  // The loop's: descriptors watched for Watch, and their waits.
  std::list<std::unique_ptr<asio::posix::stream_descriptor>> watched_;

  void WaitReadable(asio::posix::stream_descriptor& d, std::function<void()> on_readable) {
    d.async_wait(asio::posix::stream_descriptor::wait_read,
                 [this, &d, on_readable = std::move(on_readable)](const error_code& ec) mutable {
                   if (ec || stopping_) return;
                   try {
                     on_readable();
                   } catch (...) {
                     // The watcher's failure must not end the page's loop.
                   }
                   WaitReadable(d, std::move(on_readable));
                 });
  }
#endif
};

void Session::ReadRequest() {
  state_ = State::kReading;
  if (leaving_) return Shut();
  parser_.emplace();
  parser_->body_limit(loop_.limits_.body_limit);
  // The whole next request, headers and body, must arrive within the idle period.
  read_deadline_ = std::chrono::steady_clock::now() + loop_.limits_.idle_timeout;
  ArmDeadline(loop_.limits_.idle_timeout);
  http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(const error_code& ec) {
  if (ec) {
    // A declared length over the limit ends the header's read.
    if (ec == http::error::body_limit) return RefuseBody(parser_->get().version());
    return Shut();
  }
  if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
    proceed_ = std::make_unique<http::response<http::empty_body>>(http::status::continue_,
                                                                  parser_->get().version());
    ArmDeadline(loop_.limits_.idle_timeout);
    http::async_write(socket_, *proceed_,
                      [self = shared_from_this()](const error_code& e, std::size_t) {
                        if (e) return self->Shut();
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void Session::ReadBody() {
  ArmDeadline(read_deadline_ - std::chrono::steady_clock::now());
  http::async_read(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnBody(ec); });
}

void Session::OnBody(const error_code& ec) {
  timer_.cancel();
  if (ec) {
    if (ec == http::error::body_limit) return RefuseBody(parser_->get().version());  // chunked
    return Shut();
  }
  http::request<http::string_body> request = parser_->release();
  state_ = State::kHandling;
  const bool keep_alive = request.keep_alive();
  const bool head = request.method() == http::verb::head;
  response_ =
      std::make_unique<http::response<http::string_body>>(http::status::ok, request.version());
  response_->keep_alive(keep_alive);
  head_ = head;
  loop_.Handle(shared_from_this(), ToRequest(request));
}

void Session::Answer(HttpResponse answer) {
  if (state_ == State::kDone) return;
  http::response<http::string_body>& response = *response_;
  response.result(static_cast<http::status>(answer.status));
  for (auto& [name, value] : answer.headers) response.insert(name, value);
  if (head_) {
    response.content_length(answer.body.size());
  } else {
    response.body() = std::move(answer.body);
    response.prepare_payload();
  }
  WriteAnswer();
}

void Session::AnswerHead(HttpResponse answer, std::shared_ptr<StreamPipe> pipe) {
  if (state_ == State::kDone || leaving_) {
    pipe->Done(false);
    return;
  }
  const bool keep_alive = response_->keep_alive();
  const unsigned version = response_->version();
  response_.reset();
  stream_head_ = std::make_unique<http::response<http::empty_body>>(
      static_cast<http::status>(answer.status), version);
  for (auto& [name, value] : answer.headers) stream_head_->insert(name, value);
  chunked_ = version >= 11;
  if (chunked_) {
    stream_head_->chunked(true);
    stream_head_->keep_alive(keep_alive);
  } else {
    stream_head_->keep_alive(false);  // an HTTP/1.0 body ends with the connection
  }
  stream_serializer_ = std::make_unique<http::response_serializer<http::empty_body>>(*stream_head_);
  state_ = State::kWriting;
  idle_since_ = std::chrono::steady_clock::now();
  ArmDeadline(loop_.limits_.idle_timeout);
  http::async_write_header(socket_, *stream_serializer_,
                           [self = shared_from_this(), pipe](const error_code& ec, std::size_t) {
                             self->timer_.cancel();
                             if (ec) self->Shut();
                             pipe->Done(!ec);
                             // A HEAD's answer ends with its head.
                             if (!ec && self->head_) self->EndStream(nullptr);
                           });
}

void Session::WritePiece(std::string piece, std::shared_ptr<StreamPipe> pipe) {
  if (state_ == State::kDone || !stream_head_) {
    pipe->Done(false);
    return;
  }
  piece_ = std::move(piece);
  ArmDeadline(loop_.limits_.idle_timeout);
  auto done = [self = shared_from_this(), pipe](const error_code& ec, std::size_t) {
    self->timer_.cancel();
    if (ec) self->Shut();
    pipe->Done(!ec);
  };
  if (chunked_) {
    asio::async_write(socket_, http::make_chunk(asio::buffer(piece_)), std::move(done));
  } else {
    asio::async_write(socket_, asio::buffer(piece_), std::move(done));
  }
}

void Session::EndStream(std::shared_ptr<StreamPipe> pipe) {
  if (state_ == State::kDone || !stream_head_) {
    if (pipe) pipe->Done(false);
    return;
  }
  const bool keep_alive = stream_head_->keep_alive() && chunked_;
  auto finished = [self = shared_from_this(), pipe, keep_alive](const error_code& ec) {
    self->timer_.cancel();
    self->stream_serializer_.reset();
    self->stream_head_.reset();
    self->piece_.clear();
    if (pipe) pipe->Done(!ec);
    if (ec || !keep_alive) return self->Shut();
    self->ReadRequest();
  };
  if (!chunked_ || head_) return finished({});
  ArmDeadline(loop_.limits_.idle_timeout);
  asio::async_write(socket_, http::make_chunk_last(),
                    [finished](const error_code& ec, std::size_t) { finished(ec); });
}

void Session::WriteAnswer() {
  // Idle from the moment its answer leaves: a client that has read it and opens another
  // connection finds this one idle. An eviction meanwhile waits for the write to finish.
  state_ = State::kWriting;
  idle_since_ = std::chrono::steady_clock::now();
  ArmDeadline(loop_.limits_.idle_timeout);
  http::async_write(
      socket_, *response_,
      [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnWritten(ec); });
}

void Session::OnWritten(const error_code& ec) {
  timer_.cancel();
  const bool keep_alive = response_->keep_alive();
  response_.reset();
  if (ec || !keep_alive) return Shut();
  ReadRequest();
}

// Answers 413 and closes: the request's body is over the limit, and the handler never sees it.
void Session::RefuseBody(unsigned version) {
  state_ = State::kWriting;
  response_ =
      std::make_unique<http::response<http::string_body>>(http::status::payload_too_large, version);
  response_->set(http::field::content_type, "text/plain; charset=utf-8");
  response_->body() = "Request body too large\n";
  response_->keep_alive(false);
  response_->prepare_payload();
  read_deadline_ = std::chrono::steady_clock::now() + loop_.limits_.idle_timeout;
  ArmDeadline(loop_.limits_.idle_timeout);
  http::async_write(socket_, *response_,
                    [self = shared_from_this()](const error_code& ec, std::size_t) {
                      if (ec) return self->Shut();
                      error_code ignored;
                      self->socket_.shutdown(Tcp::socket::shutdown_send, ignored);
                      // Closing with unread bytes would reset the connection, and the client
                      // could lose the answer: read what is left of the body first, within
                      // bounds.
                      self->Drain(self->buffer_.size());
                    });
}

void Session::Drain(std::size_t drained) {
  if (drained >= kRefusedBodyDrain) return Shut();
  socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this(), drained](
                                                      const error_code& ec, std::size_t n) {
    if (ec) return self->Shut();
    self->Drain(drained + n);
  });
}

void Session::ArmDeadline(std::chrono::steady_clock::duration after) {
  timer_.expires_after(after);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->Shut();  // the operation in flight ends with the close
  });
}

void Session::Shut() {
  if (state_ == State::kHandling) {
    // The handler's answer has nowhere to go; the socket closes now and the answer is dropped.
    leaving_ = true;
  }
  timer_.cancel();
  error_code ignored;
  socket_.shutdown(Tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (state_ != State::kHandling) state_ = State::kDone;
}

const std::string* HttpRequest::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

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
  Impl& s = *impl_;
  if (s.loop_thread_.joinable()) s.loop_thread_.join();
  // Handlers still running (a submit waiting for its attempt is released by the service
  // before it closes the page) end on their own; their answers are dropped.
  s.handlers_.Stop();
  s.sessions_.clear();
}

void HttpServer::Serve(HttpHandler handler) {
  base::MutexLock lock(impl_->mu_);
  if (impl_->serving_ || impl_->closed_) return;
  impl_->serving_ = true;
  impl_->handler_ = std::move(handler);
  impl_->loop_thread_ = std::thread([impl = impl_.get()] {
    impl->AcceptNext();
    for (;;) {
      try {
        impl->context_.run();
        return;
      } catch (...) {
        // An allocation failure or the like in one connection's handler: the loop goes on.
      }
    }
  });
}

std::string HttpServer::Address() const { return impl_->address_; }

bool HttpServer::Watch(int fd, std::function<void()> on_readable) {
#ifdef BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR
  asio::post(impl_->context_, [impl = impl_.get(), fd, on_readable = std::move(on_readable)] {
    if (impl->stopping_) return;
    auto& d = *impl->watched_.emplace_back(
        std::make_unique<asio::posix::stream_descriptor>(impl->context_, fd));
    impl->WaitReadable(d, on_readable);
  });
  return true;
#else
  (void)fd;
  (void)on_readable;
  return false;
#endif
}

void HttpServer::Close() {
  base::MutexLock lock(impl_->mu_);
  if (impl_->closed_) return;
  impl_->closed_ = true;
  impl_->closing_.store(true);
  if (impl_->serving_) {
    // The loop ends once every connection is closed and every handler's answer is dropped.
    asio::post(impl_->context_, [impl = impl_.get()] { impl->StopAll(); });
  } else {
    error_code ignored;
    impl_->acceptor_.close(ignored);
  }
}

}  // namespace web
