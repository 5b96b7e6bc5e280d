/*
 * Turns the error code of a failed dial into a base::Error; kind and text are derived separately,
 * so a code without a kind of its own still shows its full reason.
 */
#include "ami/dial_error.hpp"

#include <boost/asio/error.hpp>
#include <string>

namespace ami {

namespace {

namespace asio_error = boost::asio::error;
using base::ErrorKind;

ErrorKind KindOf(const boost::system::error_code& reason) {
  if (reason == asio_error::connection_refused) return ErrorKind::kRefused;
  // A temporary resolver failure and a name without address data count as unknown hosts too.
  if (reason == asio_error::host_not_found || reason == asio_error::host_not_found_try_again ||
      reason == asio_error::no_data) {
    return ErrorKind::kUnknownHost;
  }
  if (reason == asio_error::network_unreachable || reason == asio_error::host_unreachable ||
      reason == asio_error::network_down) {
    return ErrorKind::kUnreachable;
  }
  if (reason == asio_error::timed_out) return ErrorKind::kDialTimeout;
  if (reason == asio_error::service_not_found) return ErrorKind::kAddress;
  // Codes not matched above end here, for example operation_aborted.
  return ErrorKind::kDial;
}

}  // namespace

base::Error DialError(std::string_view address, const boost::system::error_code& reason) {
  return base::Error(KindOf(reason), "", 0,
                     "dial tcp " + std::string(address) + ": " + reason.message());
}

}  // namespace ami
