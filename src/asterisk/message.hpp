// Message: one manager-interface (AMI) message, its wire format and its canonical keys.
//
// A parsed message is immutable and shared between pipeline stages as a MessagePtr; any
// number of tasks may read it at once. A message being built or written belongs to one task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/line_scanner.hpp"

namespace asterisk {

// The kind of a message: "Event", "Action", "Response", or empty.
using MsgType = std::string;

// The parameter lines of a message: key -> value, one entry per key. A small flat table:
// messages have a handful of parameters, so a linear search beats hashing.
class ParamTable {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Sets key's value, replacing an earlier one.
  void Set(std::string key, std::string value) {
    for (Entry& e : entries_) {
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(key), std::move(value));
  }
  // The value of key, or nullptr when absent. Keys compare byte for byte.
  const std::string* Find(std::string_view key) const {
    for (const Entry& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  // The value of key, or empty text when absent.
  std::string_view Get(std::string_view key) const {
    const std::string* v = Find(key);
    return v ? std::string_view(*v) : std::string_view();
  }

  // Makes room for n entries, so a table filled entry by entry grows at most once more.
  void Reserve(std::size_t n) { entries_.reserve(n); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

struct Message {
  std::string Head;   // a colon-less line before any parameter line, as read; or empty
  MsgType Type;       // canonical kind key, or empty
  std::string Value;  // event name, action name or response status
  std::optional<ParamTable> Params;  // always present in a parsed message

  // A parameter's value by canonical key; empty when absent (or when there is no table).
  std::string_view Param(std::string_view canonical_key) const {
    return Params ? Params->Get(canonical_key) : std::string_view();
  }

  // Writes the wire form (head, kind line, parameter lines, empty line; every line ends CR
  // LF), one write per line; stops at and returns the first failed write.
  base::Status Write(base::ByteSink& writer) const;
};

using MessagePtr = std::shared_ptr<const Message>;

// The canonical form of a key or kind value: unchanged when it holds any byte other than an
// ASCII letter, digit or hyphen; otherwise upper case at the start and after each hyphen,
// lower case elsewhere ("CallerIDNum" -> "Calleridnum", "x-caller-id" -> "X-Caller-Id").
std::string Canonical(std::string_view text);

// Removes leading and trailing white space (ASCII, and Unicode white space where the text is
// valid UTF-8).
std::string_view Trim(std::string_view text);

// Reads the next message from the scanner: a message; nullptr at the clean end of the stream
// (lines of an unfinished message are dropped); or an error (read error, line too long,
// "Line missing colon: '...'").
base::Result<MessagePtr> ParseMessage(base::LineScanner& scanner);

}  // namespace asterisk
