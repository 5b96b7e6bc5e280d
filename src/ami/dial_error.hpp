// The error of a dial that failed: the text the program has always printed for it, and the
// kind its reason gives (base::ErrorKind), so that the page can say in plain words what went
// wrong and what to do (refused, unknown host, unreachable, no answer in time).
//
// Pure function; safe to call from any task.
#pragma once

#include <boost/system/error_code.hpp>
#include <string_view>

#include "base/error.hpp"

namespace ami {

// "dial tcp ADDRESS: REASON" of kind kRefused, kUnknownHost, kUnreachable, kDialTimeout,
// kAddress (a port the resolver does not know, such as "abc") or, for any other reason, kDial.
base::Error DialError(std::string_view address, const boost::system::error_code& reason);

}  // namespace ami
