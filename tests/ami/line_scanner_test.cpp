/*
 * Feeds byte strings through a line scanner in chunks of a chosen size and checks the lines and
 * the way each scan stops. ScanAll drives the scanner to its end and collects a Scan, which the
 * tests compare with what they expect. The case table runs once per read size, so where a chunk
 * happens to end must not change the result. Two further tests cover a source that fails midway
 * and a long stream of lines of varied length.
 */
#include "ami/line_scanner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_io.hpp"

namespace ami {
namespace {

using ::testing::ElementsAreArray;

constexpr std::size_t kMax = LineScanner::kMaxLine;

struct Scan {
  std::vector<std::string> lines;
  std::optional<std::string> error;  // how the scan stopped; none for the clean end
};

// Reads every line, then checks that the end (or error) is sticky.
Scan ScanAll(support::StringSource& source) {
  LineScanner scanner(source);
  Scan out;
  for (;;) {
    auto next = scanner.Next();
    if (!next) {
      out.error = next.error().Text();
      auto again = scanner.Next();
      EXPECT_FALSE(again.has_value());
      if (!again) {
        EXPECT_EQ(again.error().Text(), *out.error);
      }
      return out;
    }
    // A result without an error but with an empty optional is the clean end. An empty line is a
    // present, empty value and is collected like the others.
    if (!*next) {
      auto again = scanner.Next();
      EXPECT_TRUE(again.has_value() && !again->has_value());
      return out;
    }
    out.lines.emplace_back(**next);
  }
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
  // When set, lines still lists what must be delivered before the overlong line.
  bool too_long = false;
};

std::vector<Case> Cases() {
  // The limit counts the line ending: kMax - 1 bytes plus LF just fit, while the same bytes plus
  // CR LF make kMax + 1 and fail. An unterminated last line may also hold kMax - 1 bytes at most.
  const std::string x65535(kMax - 1, 'x');
  return {
      {"lf_and_crlf", "a\r\nb\nc\r\n", {"a", "b", "c"}},
      {"only_one_cr_dropped", "a\r\r\n", {"a\r"}},
      {"cr_inside_line_kept", "a\rb\n", {"a\rb"}},
      {"empty_stream", "", {}},
      {"empty_lines", "\n\r\n\n", {"", "", ""}},
      {"last_line_without_lf", "a\nlast", {"a", "last"}},
      {"cr_of_last_line_kept", "last\r", {"last\r"}},
      {"limit_with_lf", x65535 + "\nz\n", {x65535, "z"}},
      {"limit_with_crlf", std::string(kMax - 2, 'x') + "\r\n", {std::string(kMax - 2, 'x')}},
      {"one_over_limit_with_lf", "a\n" + x65535 + "x\n", {"a"}, true},
      {"one_over_limit_with_crlf", x65535 + "\r\n", {}, true},
      {"last_line_at_limit", "a\n" + x65535, {"a", x65535}},
      {"last_line_over_limit", "a\n" + x65535 + "x", {"a"}, true},
      {"far_over_limit", std::string(3 * kMax, 'y') + "\n", {}, true},
  };
}

class LineScannerCases : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LineScannerCases, SplitsAsTheWireFormatSays) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    support::StringSource source(c.input, GetParam());
    Scan scan = ScanAll(source);
    EXPECT_THAT(scan.lines, ElementsAreArray(c.lines));
    if (c.too_long) {
      EXPECT_EQ(scan.error, std::string(LineScanner::kLineTooLong));
    } else {
      EXPECT_EQ(scan.error, std::nullopt);
    }
  }
}

// Read sizes: byte by byte (every split of a CR LF), odd, and the whole input at once.
INSTANTIATE_TEST_SUITE_P(ReadSizes, LineScannerCases, ::testing::Values(1, 7, 4096, 1 << 20));

TEST(LineScanner, ReadErrorIsPassedOnAfterTheLinesBeforeIt) {
  // The unfinished "partial" must not come out as a line, unlike an unterminated last line at a
  // clean end.
  support::StringSource source("a\nb\npartial", 3, "connection reset");
  Scan scan = ScanAll(source);
  EXPECT_THAT(scan.lines, ElementsAreArray({"a", "b"}));
  EXPECT_EQ(scan.error, "connection reset");
}

TEST(LineScanner, LongStreamOfMixedLinesSurvivesBufferReuse) {
  // Lines of many lengths up to the limit, so lines straddle every refill and compaction.
  std::vector<std::string> expected;
  std::string input;
  for (std::size_t i = 0; i < 300; ++i) {
    // The remainder is at most kMax - 2, so even with CR LF a line stays within the limit. With
    // kMax at 65536, i = 9 gives 71271 % 65535 = 5736.
    const std::size_t len = (i * 7919) % (kMax - 1);
    expected.emplace_back(len, static_cast<char>('a' + i % 26));
    input += expected.back();
    input += (i % 2) ? "\r\n" : "\n";
  }
  support::StringSource source(input, 5000);
  Scan scan = ScanAll(source);
  EXPECT_EQ(scan.error, std::nullopt);
  // The loop below indexes both vectors by the expected size, so a mismatch has to stop the test
  // here.
  ASSERT_EQ(scan.lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(scan.lines[i], expected[i]) << "line " << i;
  }
}

}  // namespace
}  // namespace ami
