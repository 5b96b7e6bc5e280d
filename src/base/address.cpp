/*
 * Splits an address at its last colon and joins the two halves back. Parsing records flaws as
 * flags instead of failing, and the splitter turns just two of them into errors, so callers
 * needing strict form must check the flags themselves. No state is shared, and results own copies
 * of their text.
 */
#include "base/address.hpp"

namespace base {

HostPort ParseHostPort(std::string_view address) {
  constexpr auto kNpos = std::string_view::npos;
  HostPort parts;
  const std::size_t colon = address.rfind(':');
  if (colon == kNpos) {
    parts.missing_port = true;
    return parts;
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  // The size test comes first because ":5038" gives an empty host, on which front() and back() are
  // undefined.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  parts.colon_in_host = !bracketed && host.find(':') != kNpos;
  // A colon was found, so front() has a character to read. Unbracketed "[::1]" splits into "[:"
  // and "1]", setting this flag and colon_in_host.
  parts.misplaced_bracket = address.front() == '[' && (!bracketed || host.find(']') != kNpos);
  // Runs after the enclosing pair is stripped, so "[::1]:5038" is not flagged.
  parts.stray_bracket = host.find_first_of("[]") != kNpos || port.find_first_of("[]") != kNpos;
  parts.zone_outside_brackets = !bracketed && host.find('%') != kNpos;
  parts.host = std::string(host);
  parts.port = std::string(port);
  return parts;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  HostPort parts = ParseHostPort(address);
  if (parts.missing_port) {
    return std::unexpected(Error(ErrorKind::kAddress, "", 0,
                                 "address " + std::string(address) + ": missing port in address"));
  }
  if (parts.colon_in_host) {
    return std::unexpected(
        Error(ErrorKind::kAddress, "", 0,
              "address " + std::string(address) + ": too many colons in address"));
  }
  return std::pair{std::move(parts.host), std::move(parts.port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string address;
  const bool brackets = host.find(':') != std::string_view::npos && !host.starts_with('[');
  if (brackets) address += '[';
  address += host;
  if (brackets) address += ']';
  address += ':';
  address += port;
  return address;
}

}  // namespace base
