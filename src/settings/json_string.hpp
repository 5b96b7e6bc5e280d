// Escaped text for the files this module writes: JSON strings of the settings file, and the
// backslash escapes that the settings file and the activity log's escaped lines share.
//
// Pure functions; safe to call from any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace settings {

// The two-character escape of a backslash, line feed, carriage return or tab ("\\", "\n", "\r",
// "\t", as JSON writes them); empty for every other character.
std::string_view BackslashEscape(char c);

// The character that the escape "\<letter>" stands for, for the four escapes of
// BackslashEscape; nullopt for any other letter.
std::optional<char> BackslashUnescape(char letter);

// Appends `text` as a JSON string, quotes included. Besides the quote and the backslash
// escapes above, other control bytes and the HTML characters < > & are written as \u00XX
// (lower-case hex), U+2028 and U+2029 as \u2028 and \u2029 (they end lines in JavaScript),
// and every byte that is not part of valid UTF-8 as \ufffd; all else as it is.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace settings
