// TCP addresses in text form: "host:port" split into its parts.
//
// A pure function: safe to call from any task.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace base {

// Splits "host:port" at its last colon into host and port; "[v6]:port" loses its brackets.
// Errors: no colon ("address A: missing port in address"), or a colon in a host without
// brackets ("address A: too many colons in address").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace base
