#include "calls/record_table.hpp"

namespace calls {

bool SameId(std::string_view id, std::string_view text) {
  // Unique ids are 12 to 20 bytes as a rule: compared a word at a time (the last word
  // overlapping the one before).
  const std::size_t n = id.size();
  if (n != text.size()) return false;
  if (n < 8) return id == text;
  std::uint64_t a, b;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&a, id.data() + i, 8);
    std::memcpy(&b, text.data() + i, 8);
    if (a != b) return false;
  }
  std::memcpy(&a, id.data() + n - 8, 8);
  std::memcpy(&b, text.data() + n - 8, 8);
  return a == b;
}

}  // namespace calls
