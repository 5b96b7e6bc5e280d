// The fields of the program's own line-based files (the call journal, the calls in progress):
// blank-separated, each text percent-encoded so that a field never holds a blank or a line end.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace records {

// `text` with blanks, control bytes, '%' and DEL as "%XX".
std::string EncodeField(std::string_view text);
// The text EncodeField made; none when an escape is cut short or not hexadecimal.
std::optional<std::string> DecodeField(std::string_view text);

// The blank-separated fields of a line; empty fields are kept (an empty other party).
std::vector<std::string_view> SplitFields(std::string_view line);

// A whole field as a decimal integer; none for anything else.
template <class Int>
std::optional<Int> ParseInt(std::string_view text) {
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace records
