/*
 * Pins down how an address string is taken apart into host and port and put together again.
 * ParseHostPort is checked as the lenient step that returns a split along with flags for its
 * flaws, and SplitHostPort as the stricter one that turns some of those flaws into an error text.
 * The two are driven by tables of cases, one test per row, while JoinHostPort is checked directly
 * and then fed back through ParseHostPort to show that the pair round-trips.
 */
#include "base/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// The flaws of a split, by name, in declaration order.
std::string Flaws(const HostPort& parts) {
  std::string out;
  // The separator goes in only before a second or later name, so a split without flaws yields an
  // empty string and the table can compare whole strings.
  auto add = [&](bool flaw, const char* name) {
    if (!flaw) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  // The order of these calls is part of the expected text: "[::1]" must give "colon-in-host
  // misplaced-bracket stray-bracket" in just this order.
  add(parts.missing_port, "missing-port");
  add(parts.colon_in_host, "colon-in-host");
  add(parts.misplaced_bracket, "misplaced-bracket");
  add(parts.stray_bracket, "stray-bracket");
  add(parts.zone_outside_brackets, "zone");
  return out;
}

// `flaws` holds the names joined by single spaces, empty for a well-formed address. `host` and
// `port` are compared for flawed rows too; without any colon both are expected empty, so
// "pbx.local" does not come back as the host.
struct ParseCase {
  std::string address, host, port, flaws;
};

class ParseHostPortTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHostPortTest, SplitsAtTheLastColonAndNamesTheFlaws) {
  const ParseCase& c = GetParam();
  const HostPort parts = ParseHostPort(c.address);
  // Test names carry only the row's index, so each check adds the address to its message.
  EXPECT_EQ(parts.host, c.host) << c.address;
  EXPECT_EQ(parts.port, c.port) << c.address;
  EXPECT_EQ(Flaws(parts), c.flaws) << c.address;
  // Ties WellFormed to the flags: it must hold exactly when no flaw is named.
  EXPECT_EQ(parts.WellFormed(), c.flaws.empty()) << c.address;
}

// Every address the settings, the dialler and the page rely on.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseHostPortTest,
    ::testing::Values(
        ParseCase{"", "", "", "missing-port"}, ParseCase{"pbx.local", "", "", "missing-port"},
        ParseCase{"127.0.0.1:43210", "127.0.0.1", "43210", ""},
        ParseCase{"10.0.0.5:5038", "10.0.0.5", "5038", ""}, ParseCase{"pbx:", "pbx", "", ""},
        ParseCase{":", "", "", ""}, ParseCase{":5038", "", "5038", ""},
        ParseCase{"pbx:ami", "pbx", "ami", ""},
        ParseCase{"a:b:5038", "a:b", "5038", "colon-in-host"},
        ParseCase{"::1:80", "::1", "80", "colon-in-host"},
        ParseCase{"h%eth0:5038", "h%eth0", "5038", "zone"},
        ParseCase{"a]b:5038", "a]b", "5038", "stray-bracket"},
        ParseCase{"[::1]:5038", "::1", "5038", ""}, ParseCase{"[::1]:", "::1", "", ""},
        ParseCase{"[]:5038", "", "5038", ""},
        ParseCase{"[fe80::1%eth0]:5038", "fe80::1%eth0", "5038", ""},
        ParseCase{"[::1]", "[:", "1]", "colon-in-host misplaced-bracket stray-bracket"},
        ParseCase{"[::1", "[:", "1", "colon-in-host misplaced-bracket stray-bracket"},
        ParseCase{"[::1]x:5038", "[::1]x", "5038", "colon-in-host misplaced-bracket stray-bracket"},
        ParseCase{"[ab:5038", "[ab", "5038", "misplaced-bracket stray-bracket"},
        ParseCase{"[a]]:5038", "a]", "5038", "misplaced-bracket stray-bracket"},
        ParseCase{"[a[b]:5038", "a[b", "5038", "stray-bracket"},
        ParseCase{"[ab]:5038]", "ab", "5038]", "stray-bracket"},
        ParseCase{"x[::1]:80", "x[::1]", "80", "colon-in-host stray-bracket"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// An empty `error` marks a row that must split; in the other rows `host` and `port` are not looked
// at.
struct DialCase {
  std::string address;
  std::string host, port;  // when it splits
  std::string error;       // otherwise
};

class SplitHostPortTest : public ::testing::TestWithParam<DialCase> {};

TEST_P(SplitHostPortTest, RefusesOnlyWhatCannotBeResolved) {
  const DialCase& c = GetParam();
  const auto parts = SplitHostPort(c.address);
  if (c.error.empty()) {
    // Has to be an ASSERT, since the next lines dereference the result.
    ASSERT_TRUE(parts) << c.address << ": " << parts.error().Text();
    EXPECT_EQ(parts->first, c.host) << c.address;
    EXPECT_EQ(parts->second, c.port) << c.address;
  } else {
    ASSERT_FALSE(parts) << c.address;
    EXPECT_EQ(parts.error().Text(), c.error) << c.address;
  }
}

// "[::1]" is refused for too many colons, not for a missing port: its last colon lies inside the
// brackets, which leaves "[:" as host and "1]" as port.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SplitHostPortTest,
    ::testing::Values(
        DialCase{"127.0.0.1:5038", "127.0.0.1", "5038", ""},
        DialCase{"[::1]:5038", "::1", "5038", ""}, DialCase{"pbx:", "pbx", "", ""},
        DialCase{":", "", "", ""}, DialCase{"pbx.example:5038", "pbx.example", "5038", ""},
        DialCase{"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""}, DialCase{":5038", "", "5038", ""},
        DialCase{"[::1]x:80", "", "", "address [::1]x:80: too many colons in address"},
        // Flaws that name resolution refuses are passed on to it.
        DialCase{"h%eth0:5038", "h%eth0", "5038", ""}, DialCase{"a]b:5038", "a]b", "5038", ""},
        DialCase{"[a]]:5038", "a]", "5038", ""}, DialCase{"[ab:5038", "[ab", "5038", ""},
        DialCase{"", "", "", "address : missing port in address"},
        DialCase{"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
        DialCase{"::1:80", "", "", "address ::1:80: too many colons in address"},
        DialCase{"[::1]", "", "", "address [::1]: too many colons in address"},
        DialCase{"[::1]x:5038", "", "", "address [::1]x:5038: too many colons in address"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A colon in the host is what calls for brackets, and a zone goes inside them, where ParseHostPort
// accepts it.
TEST(JoinHostPortTest, BracketsABareIpv6Literal) {
  EXPECT_EQ(JoinHostPort("10.0.0.5", "5038"), "10.0.0.5:5038");
  EXPECT_EQ(JoinHostPort("::1", "5038"), "[::1]:5038");
  EXPECT_EQ(JoinHostPort("[::1]", "5038"), "[::1]:5038");  // already in brackets
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "5038"), "[fe80::1%eth0]:5038");
  EXPECT_EQ(JoinHostPort("", ""), ":");
  EXPECT_EQ(JoinHostPort("pbx", ""), "pbx:");
  EXPECT_EQ(JoinHostPort("", "5038"), ":5038");
}

// Hosts are given without brackets because parsing strips them: "::1" with "5038" becomes
// "[::1]:5038" and returns as "::1". Even an empty host and port round-trip, through ":".
TEST(JoinHostPortTest, SplitGivesBackWhatWasJoined) {
  for (const char* host : {"10.0.0.5", "pbx.local", "::1", "fe80::1%eth0", ""}) {
    for (const char* port : {"5038", ""}) {
      const HostPort parts = ParseHostPort(JoinHostPort(host, port));
      EXPECT_TRUE(parts.WellFormed()) << host << " " << port;
      EXPECT_EQ(parts.host, host);
      EXPECT_EQ(parts.port, port);
    }
  }
}

}  // namespace
}  // namespace base
