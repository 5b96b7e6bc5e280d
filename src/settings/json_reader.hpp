// Reading the top level of a JSON object, as the settings file is read: the members in file
// order with their string, yes/no and number values. Boost.JSON's SAX parser does the parsing
// (and is compiled in json_reader.cpp only).
//
// A pure function; safe to call from any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace settings {

// One member of an object's top level, with its string or yes/no value (only its kind for the
// other values: what is inside an object or an array is not read).
struct JsonMember {
  enum class Kind { kString, kBool, kNumber, kNull, kObject, kArray };

  std::string key;  // decoded; bytes that are not valid UTF-8 read as U+FFFD
  Kind kind = Kind::kString;
  std::string text;   // kString: the decoded value, invalid UTF-8 as U+FFFD
  bool flag = false;  // kBool: the value
};

// The members of the JSON object that `bytes` begin with (white space may lead), in file order,
// duplicates included. What follows the object is ignored. Invalid UTF-8 is allowed in strings
// and keys, and a \u escape of a lone surrogate reads as U+FFFD. Fails, saying why in the
// words of the settings file ("the file is empty", "... is not well-formed JSON (<the parser's
// reason> at byte N)", "... holds a JSON array, not an object", "... begins with a byte-order
// mark"), when the bytes do not begin with one complete, well-formed object; nesting deeper
// than 1000 counts as not well-formed.
base::Result<std::vector<JsonMember>> ReadJsonObject(std::string_view bytes);

}  // namespace settings
