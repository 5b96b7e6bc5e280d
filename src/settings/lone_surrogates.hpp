// A workaround for Boost 1.81's JSON parser, which rejects a \u escape of a surrogate that is
// not half of a pair. The JSON grammar allows such an escape, and an ordinary decoder reads it
// as U+FFFD; json_reader.cpp mends the text before parsing so that Boost reads it so too.
//
// A pure function; safe to call from any task.
#pragma once

#include <string>
#include <string_view>

namespace settings {

// `in` with every \u escape of a lone surrogate inside a JSON string rewritten to "\ufffd"
// (same length, so positions keep their meaning). Surrogate pairs and text outside strings
// are left alone; where the text is not valid JSON the parser fails at that point, whatever
// was rewritten after it. Returns `in` itself when nothing was rewritten; otherwise the
// rewritten copy, which is kept in `storage` (empty on entry).
std::string_view MendLoneSurrogates(std::string_view in, std::string& storage);

}  // namespace settings
