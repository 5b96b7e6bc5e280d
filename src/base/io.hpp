// Byte sources and sinks: the seams between the protocol code and sockets, files and the
// console. Framing code (message parser and writer) sees only these interfaces.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Something bytes can be written to: a socket, a file, standard output.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `bytes` or returns the error of the write that failed.
  virtual Status WriteBytes(std::string_view bytes) = 0;
};

// Something bytes can be read from: a socket, a file.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte into buf (up to size) and returns the count; returns 0 at the
  // clean end of the stream and an error when the read failed.
  virtual Result<std::size_t> ReadSome(char* buf, std::size_t size) = 0;
};

}  // namespace base
