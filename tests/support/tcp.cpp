#include "support/tcp.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "base/address.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace support {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Deadline;
using base::Error;
using base::Fail;
using base::Mutex;
using base::MutexLock;
using base::Result;
using base::Status;
using boost::system::error_code;

namespace {

Error FromCode(const error_code& ec) { return Error(ec.message()); }

// The text of the platform's error for an operation on a closed socket.
Error ClosedSocketError() { return FromCode(asio::error::bad_descriptor); }

}  // namespace

// The socket and the io_context it belongs to. Reads, writes and Close may run in different
// threads at once, so the descriptor is closed only when no operation is using it: Close
// shuts the connection down (which makes a blocked read or write return at once) and the last
// operation still running closes the descriptor behind itself.
struct TcpStream::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  Mutex mu;
  int busy GUARDED_BY(mu) = 0;          // reads and writes in progress
  bool closed GUARDED_BY(mu) = false;   // Close was called
  bool reading GUARDED_BY(mu) = false;  // a read runs `io` (Windows)

  // Marks an operation as using the socket; false once the stream is closed.
  bool Enter() EXCLUDES(mu) {
    MutexLock lock(mu);
    if (closed) return false;
    ++busy;
    return true;
  }
  void Leave() EXCLUDES(mu) {
    MutexLock lock(mu);
    if (--busy == 0 && closed) CloseDescriptorLocked();
  }
  void CloseDescriptorLocked() REQUIRES(mu) {
    error_code ignored;
    socket.close(ignored);
  }
};

TcpStream::TcpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpStream::~TcpStream() {
  if (impl_) (void)Close();
}

Result<std::unique_ptr<TcpStream>> TcpStream::Dial(std::string_view address, Deadline deadline) {
  auto parts = base::SplitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  auto impl = std::make_unique<Impl>();
  tcp::resolver resolver(impl->io);
  std::optional<error_code> result;
  resolver.async_resolve(parts->first, parts->second,
                         [&](const error_code& ec, const tcp::resolver::results_type& endpoints) {
                           if (ec) {
                             result = ec;
                             return;
                           }
                           asio::async_connect(
                               impl->socket, endpoints,
                               [&](const error_code& ec2, const tcp::endpoint&) { result = ec2; });
                         });
  impl->io.run_until(deadline);
  if (!result) {
    // The deadline passed first: abandon resolution or connection and let the handlers finish.
    resolver.cancel();
    error_code ignored;
    impl->socket.close(ignored);
    impl->io.restart();
    impl->io.run();
    result = asio::error::timed_out;
  }
  if (*result) {
    return Fail("dial tcp " + std::string(address) + ": " + result->message());
  }
  impl->io.restart();
  return std::unique_ptr<TcpStream>(new TcpStream(std::move(impl)));
}

Result<std::size_t> TcpStream::ReadSome(char* buf, std::size_t size) {
  if (!impl_->Enter()) return std::unexpected(ClosedSocketError());
  error_code ec;
#ifdef _WIN32
  // On Windows a shutdown does not wake a blocked receive, so the read runs as an
  // asynchronous operation on this thread, and Close cancels it through the io_context.
  std::size_t n = 0;
  {
    MutexLock lock(impl_->mu);
    impl_->reading = true;
  }
  impl_->socket.async_read_some(asio::buffer(buf, size), [&](const error_code& e, std::size_t k) {
    ec = e;
    n = k;
  });
  impl_->io.restart();
  impl_->io.run();
  {
    MutexLock lock(impl_->mu);
    impl_->reading = false;
  }
#else
  // A shutdown from Close wakes this blocked read.
  const std::size_t n = impl_->socket.read_some(asio::buffer(buf, size), ec);
#endif
  impl_->Leave();
  if (ec || n == 0) {
    // A read that Close interrupted fails with the closed socket's error, whatever the
    // platform reported (a shut-down socket reads as the end of the stream on Linux).
    MutexLock lock(impl_->mu);
    if (impl_->closed) return std::unexpected(ClosedSocketError());
  }
  if (ec == asio::error::eof) return 0;
  if (ec) return std::unexpected(FromCode(ec));
  return n;
}

Status TcpStream::WriteBytes(std::string_view bytes) {
  if (!impl_->Enter()) return std::unexpected(ClosedSocketError());
  error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  impl_->Leave();
  if (ec) return std::unexpected(FromCode(ec));
  return {};
}

Status TcpStream::Reset() { return Close(true); }

Status TcpStream::Close() { return Close(false); }

Status TcpStream::Close(bool reset) {
  MutexLock lock(impl_->mu);
  if (impl_->closed) return std::unexpected(ClosedSocketError());
  impl_->closed = true;
  error_code ignored;
  // shutdown wakes a read or write blocked in another thread; the descriptor itself is closed
  // by the last of them (or here, when none runs). A reset sends no FIN first: the close
  // with a zero linger then aborts the connection.
  if (reset) {
    // Set on the descriptor itself: Asio's own set_option would write the socket's state,
    // which a read on another thread is reading.
    ::linger abort{};
    abort.l_onoff = 1;
    abort.l_linger = 0;
    (void)::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_LINGER,
                       reinterpret_cast<const char*>(&abort), sizeof abort);
    impl_->socket.shutdown(tcp::socket::shutdown_receive, ignored);
  } else {
    impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  if (impl_->reading) {
    // Windows: the reader runs the io_context; the cancel runs there, beside its read.
    Impl* impl = impl_.get();
    asio::post(impl->io, [impl] {
      error_code e;
      impl->socket.cancel(e);
    });
  }
  if (impl_->busy == 0) impl_->CloseDescriptorLocked();
  return {};
}

// The acceptor. Close cannot rely on shutdown to wake a blocked accept on every platform, so
// it connects to the listener itself; Accept sees the closed flag and fails.
struct TcpListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::endpoint local;
  Mutex mu;
  int busy GUARDED_BY(mu) = 0;  // accepts in progress
  bool closed GUARDED_BY(mu) = false;
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpListener::~TcpListener() {
  if (impl_) (void)Close();
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view host,
                                                         unsigned short port) {
  auto impl = std::make_unique<Impl>();
  error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return Fail("listen tcp " + std::string(host) + ": " + ec.message());
  const tcp::endpoint endpoint(ip, port);
  impl->acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
  // A fixed port (ami-sim's) can be listened on again at once after a run whose connections
  // the listener's side closed. (On Windows the option would let another program take the
  // port over, so it is left alone there.)
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->local = impl->acceptor.local_endpoint(ec);
  if (ec) {
    return Fail("listen tcp " + std::string(host) + ":" + std::to_string(port) + ": " +
                ec.message());
  }
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(impl)));
}

Result<std::unique_ptr<TcpStream>> TcpListener::Accept() {
  {
    MutexLock lock(impl_->mu);
    if (impl_->closed) return std::unexpected(ClosedSocketError());
    ++impl_->busy;
  }
  auto stream = std::make_unique<TcpStream::Impl>();
  error_code ec;
  impl_->acceptor.accept(stream->socket, ec);
  MutexLock lock(impl_->mu);
  const bool closed = impl_->closed;
  if (--impl_->busy == 0 && closed) impl_->acceptor.close(ec);
  if (closed) return std::unexpected(ClosedSocketError());
  if (ec) return Fail("accept: " + ec.message());
  // A fake exchange writes each event when it is due, as the exchanges recorded do: the
  // system must not hold a small write back for the acknowledgement of the one before.
  stream->socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return std::unique_ptr<TcpStream>(new TcpStream(std::move(stream)));
}

std::string TcpListener::Address() const {
  return impl_->local.address().to_string() + ":" + std::to_string(impl_->local.port());
}

unsigned short TcpListener::Port() const { return impl_->local.port(); }

Status TcpListener::Close() {
  bool wake = false;
  {
    MutexLock lock(impl_->mu);
    if (impl_->closed) return std::unexpected(ClosedSocketError());
    impl_->closed = true;
    error_code ignored;
    if (impl_->busy == 0) {
      impl_->acceptor.close(ignored);
    } else {
      wake = true;
    }
  }
  if (wake) {
    // A connection to ourselves releases the blocked accept.
    asio::io_context io;
    tcp::socket poke(io);
    error_code ignored;
    poke.connect(impl_->local, ignored);
  }
  return {};
}

}  // namespace support
