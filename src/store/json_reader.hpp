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

namespace store {

// One member of an object's top level whose value is a string, true or false, or a number.
struct JsonMember {
  enum class Kind { kString, kBool, kNumber };

  std::string key;  // decoded; bytes that are not valid UTF-8 read as U+FFFD
  Kind kind = Kind::kString;
  std::string text;   // kString: the decoded value, invalid UTF-8 as U+FFFD
  bool flag = false;  // kBool: the value
};

// The members of the JSON object that `bytes` begin with (white space may lead), in file order,
// duplicates included. Members whose value is null, an object or an array are left out, and
// so is everything inside such values. What follows the object is ignored. Invalid UTF-8 is
// allowed in strings and keys, and a \u escape of a lone surrogate reads as U+FFFD. nullopt
// when the bytes do not begin with one complete, well-formed object (another kind of value,
// a syntax error, a byte-order mark, nesting deeper than 1000).
std::optional<std::vector<JsonMember>> ReadJsonObject(std::string_view bytes);

}  // namespace store
