// TCP streams and a listener, used with blocking calls: the exchange's side of a connection in
// the tests' fake exchange and the exchange simulator, and a test's own peer on loopback.
//
// TcpStream: only one task reads; writers serialise themselves; Close may be called from any
// task at any time, and makes a blocked ReadSome return at once with an error. TcpListener:
// Close from any task makes a blocked Accept return with an error. Asio stays inside tcp.cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/io.hpp"

namespace support {

class TcpStream : public base::ByteSource, public base::ByteSink {
 public:
  // Resolves and connects to "host:port" (bracketed IPv6 literals allowed); name resolution
  // and connection set-up together must finish by `deadline`. No read or write time-outs and
  // no TCP keep-alive are set on the socket.
  static base::Result<std::unique_ptr<TcpStream>> Dial(std::string_view address,
                                                       base::Deadline deadline);

  ~TcpStream() override;

  base::Result<std::size_t> ReadSome(char* buf, std::size_t size) override;
  base::Status WriteBytes(std::string_view bytes) override;

  // Shuts the socket down and closes it. Thread-safe; a second close returns the platform's
  // error for a closed socket.
  base::Status Close();
  // Closes the socket abortively: the peer's next read fails with "connection reset".
  base::Status Reset();

  struct Impl;

 private:
  explicit TcpStream(std::unique_ptr<Impl> impl);
  base::Status Close(bool reset);
  friend class TcpListener;
  std::unique_ptr<Impl> impl_;
};

// A listening socket with a system-chosen port.
class TcpListener {
 public:
  // Listens on host:port, e.g. ("127.0.0.1", 0) for a port the system chooses.
  static base::Result<std::unique_ptr<TcpListener>> Listen(std::string_view host,
                                                           unsigned short port);
  ~TcpListener();

  // Blocks until a peer connects; fails once the listener is closed.
  base::Result<std::unique_ptr<TcpStream>> Accept();
  // "127.0.0.1:PORT": the local address in text form.
  std::string Address() const;
  unsigned short Port() const;
  // Thread-safe; makes a blocked Accept return with an error.
  base::Status Close();

  struct Impl;

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
