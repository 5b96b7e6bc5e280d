/*
 * Splits an address at its last colon by position alone: neither part is checked further, so
 * "host:" gives an empty port.
 */
#include "base/tcp.hpp"

namespace base {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail("address " + std::string(address) + ": missing port in address");
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  // The size test runs first because front() and back() need a non-empty host; ":80" has none.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail("address " + std::string(address) + ": too many colons in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace base
