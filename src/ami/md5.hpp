// MD5 message digest (RFC 1321), for the manager interface's challenge login, whose key is
// the MD5 of the exchange's challenge followed by the secret.
//
// Not for anything that needs a secure hash: MD5 is used here only because the exchange
// defines its login with it. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ami {

using Md5Digest = std::array<std::uint8_t, 16>;

// The 16-byte digest of `bytes`.
Md5Digest Md5(std::string_view bytes);

// The digest of `bytes` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

}  // namespace ami
