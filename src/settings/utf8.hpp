// UTF-8 checking and cleaning for texts that come from files: the settings file's strings and
// keys are read through SanitizeUtf8, and its writer replaces what Utf8SequenceLength rejects.
//
// Pure functions; safe to call from any task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace settings {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s` (1 for an ASCII byte), or 0 when `s`
// is empty or its first byte does not begin one: a stray continuation byte, an overlong form,
// a surrogate, a value past U+10FFFF, or a sequence cut short.
std::size_t Utf8SequenceLength(std::string_view s);

// `s` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD (one
// replacement per byte).
std::string SanitizeUtf8(std::string_view s);

}  // namespace settings
