// Addresses of the form "host:port" (or "[host]:port" for an IPv6 literal): the program's one
// parser of them, and its inverse. The settings' address, the address a connection dials and
// the page's own address are all read here.
//
// Pure functions; safe to call from any task.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace base {

// An address split at its last colon, with what is amiss in it (an address may have several
// flaws; readers decide which they can live with).
struct HostPort {
  std::string host;  // the text before the last colon; a host in brackets ("[::1]") without them
  std::string port;  // the text after the last colon, unchecked: it may be empty or not a number

  bool missing_port = false;           // no colon at all (host and port are empty)
  bool colon_in_host = false;          // a colon in a host without brackets ("a:b:5038")
  bool misplaced_bracket = false;      // begins with "[" whose first "]" is not right before the
                                       // last colon ("[::1]", "[::1]x:5038", "[a]]:5038")
  bool stray_bracket = false;          // a "[" or "]" in the host (inside its brackets) or the port
  bool zone_outside_brackets = false;  // a "%" (an IPv6 zone) in a host without brackets

  // Exactly "host:port" or "[host]:port": none of the flaws above.
  bool WellFormed() const {
    return !missing_port && !colon_in_host && !misplaced_bracket && !stray_bracket &&
           !zone_outside_brackets;
  }
};

// Splits `address` at its last colon and notes its flaws; never fails.
HostPort ParseHostPort(std::string_view address);

// The host and port to dial. Fails only on the flaws that leave nothing to resolve: no colon
// ("address A: missing port in address") and a colon in a host without brackets ("address A:
// too many colons in address"); the other flaws are left for name resolution to refuse.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// "host:port"; a host that holds a colon and does not begin with "[" (a bare IPv6 literal) gets
// its brackets: "[host]:port". The port is joined as it is, even when empty.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace base
