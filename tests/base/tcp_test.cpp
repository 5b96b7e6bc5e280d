/*
 * Checks how SplitHostPort divides an address into host and port, with one table of addresses it
 * accepts and one of those it refuses along with the full error text.
 */
#include "base/tcp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(SplitHostPort, SplitsAtTheLastColon) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  };
  // Brackets let a host hold colons and are dropped from the result. An empty host or port is
  // accepted as long as the colon is there.
  const Case kCases[] = {
      {"127.0.0.1:5038", "127.0.0.1", "5038"},
      {"pbx.example:5038", "pbx.example", "5038"},
      {"[::1]:5038", "::1", "5038"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {":5038", "", "5038"},
      {"host:", "host", ""},
  };
  for (const Case& c : kCases) {
    auto parts = SplitHostPort(c.address);
    ASSERT_TRUE(parts) << c.address << ": " << parts.error().Text();
    EXPECT_EQ(parts->first, c.host) << c.address;
    EXPECT_EQ(parts->second, c.port) << c.address;
  }
}

TEST(SplitHostPort, NamesTheAddressInItsErrors) {
  struct Case {
    const char* address;
    const char* error;
  };
  // Without brackets "::1:80" is refused rather than split at its last colon.
  const Case kCases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"", "address : missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]x:80", "address [::1]x:80: too many colons in address"},
  };
  for (const Case& c : kCases) {
    auto parts = SplitHostPort(c.address);
    ASSERT_FALSE(parts) << c.address;
    EXPECT_EQ(parts.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace base
