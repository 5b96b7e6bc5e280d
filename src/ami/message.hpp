// Message: one manager-interface (AMI) message, its wire format and its canonical keys.
//
// A parsed message is immutable and shared between pipeline stages as a MessagePtr; any
// number of tasks may read it at once. A message being built or written belongs to one task.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ami/line_scanner.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/io.hpp"

namespace ami {

// The kind of a message: "Event", "Action", "Response", or empty.
using MsgType = std::string;

struct Message;
using MessagePtr = std::shared_ptr<const Message>;
class MessagePool;

// The parameter lines of a message: key -> value, one entry per key, in the order each key
// first came. A small flat table: messages have a handful of parameters, so a linear search
// beats hashing. The text of every key and value lives in one buffer owned by the table (a
// parsed message costs one allocation for it, not one per key or value); entries refer to it
// by offset, so a copy of a table shares nothing with the original. A replaced value leaves
// its old bytes unused in the buffer.
class ParamTable {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;  // key, value
  class Iterator;

  // Sets key's value, replacing an earlier one. key and value may be views into this table.
  void Set(std::string_view key, std::string_view value) {
    const std::uint64_t tag = Tag(key);
    if (const std::size_t i = IndexOf(key, tag); i < slots_.size()) {
      const std::size_t at = Append(value, {});
      slots_[i].value_off = at;
      slots_[i].value_len = value.size();
      return;
    }
    const std::size_t at = Append(key, value);
    slots_.push_back({tag, at, key.size(), at + key.size(), value.size()});
    key_bits_ |= KeyBit(tag);
  }
  // The value of key, or std::nullopt when absent. Keys compare byte for byte. The view is
  // valid until the table is changed or destroyed.
  std::optional<std::string_view> Find(std::string_view key) const {
    const std::size_t i = IndexOf(key, Tag(key));
    if (i == slots_.size()) return std::nullopt;
    return std::string_view(text_.data() + slots_[i].value_off, slots_[i].value_len);
  }
  // The value of key, or empty text when absent.
  std::string_view Get(std::string_view key) const {
    return Find(key).value_or(std::string_view());
  }

  // The values of several keys in one pass over the table; absent ones are empty. For a
  // reader that wants most of an event's fields, this costs one search instead of N.
  template <std::size_t N>
  std::array<std::string_view, N> GetMany(const std::array<std::string_view, N>& keys) const {
    std::array<std::string_view, N> values{};
    std::array<std::uint64_t, N> tags;
    std::uint64_t wanted = 0;
    for (std::size_t k = 0; k < N; ++k) {
      tags[k] = Tag(keys[k]);
      wanted |= KeyBit(tags[k]);
    }
    if (!(key_bits_ & wanted)) return values;
    std::size_t found = 0;
    for (const Slot& s : slots_) {
      for (std::size_t k = 0; k < N; ++k) {
        if (s.tag == tags[k] && s.key_len == keys[k].size() &&
            std::memcmp(text_.data() + s.key_off, keys[k].data(), s.key_len) == 0) {
          values[k] = std::string_view(text_.data() + s.value_off, s.value_len);
          if (++found == N) return values;
          break;
        }
      }
    }
    return values;
  }

  // Where each of N keys was found in the messages of one kind, for GetManyAt. An event kind
  // may come in two shapes (with or without an optional block of fields, such as a dial with
  // or without the channel that dials), so the places are kept for the last two table sizes
  // seen. Starts with every key expected at entry 0.
  template <std::size_t N>
  class Hints {
   public:
    // The places for a table of `size` entries; those of the older of the two kept sizes are
    // taken over for a size not kept.
    std::array<std::uint32_t, N>& For(std::size_t size) {
      if (size == sizes_[0]) return at_[0];
      if (size != sizes_[1]) {
        sizes_[1] = sizes_[0];
        at_[1] = at_[0];
        sizes_[0] = size;
        return at_[0];
      }
      // Alternating shapes: the one seen now is the newer.
      std::swap(sizes_[0], sizes_[1]);
      std::swap(at_[0], at_[1]);
      return at_[0];
    }

   private:
    std::size_t sizes_[2] = {0, 0};
    std::array<std::uint32_t, N> at_[2] = {};
  };

  // GetMany for a reader that reads the same keys from many messages of one kind. An exchange
  // sends the fields of an event in a fixed order, so each key is first compared with the
  // entry where `hints` says it was in the last message of this size (or, when it was absent
  // there, looked up in the filter of keys present), and only when that fails is the table
  // searched and the hint moved. The result is GetMany's whatever the hints hold; good hints
  // spare the pass over the table, the larger part of reading a 20 to 40 field event.
  //
  // Inline (and forced so): where the keys are constants, as in the call tracker, each check
  // then folds to a few instructions; the search stays out of line.
  template <std::size_t N>
  [[gnu::always_inline]] std::array<std::string_view, N> GetManyAt(
      const std::array<std::string_view, N>& keys, Hints<N>& hints) const {
    std::array<std::uint32_t, N>& at = hints.For(slots_.size());
    std::array<std::string_view, N> values{};
    for (std::size_t k = 0; k < N; ++k) {
      const std::uint32_t i = at[k];
      if (i < slots_.size() && KeyIs(slots_[i], keys[k])) {
        values[k] = ValueOf(slots_[i]);
      } else if (i != kAbsent || (key_bits_ & KeyBit(Tag(keys[k])))) {
        return SearchAt(keys, at);
      }
    }
    return values;
  }

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  Iterator begin() const;
  Iterator end() const;

 private:
  friend class MessageReader;
  friend class MessagePool;

  // Empties the table and keeps its storage, for the next message parsed into it.
  void Clear() {
    slots_.clear();
    key_bits_ = 0;
    text_.clear();
  }

  struct Slot {
    std::uint64_t tag;  // Tag(key): most keys that differ differ here, so a search compares
                        // the key's bytes only on a match
    std::size_t key_off, key_len, value_off, value_len;
  };

  // The first and last four bytes of key (fewer when shorter), packed, with bit 5 of every
  // byte set. Keys with the same canonical form have the same tag, so the parser may take it
  // from a key as received.
  static std::uint64_t Tag(std::string_view key) {
    std::uint32_t head = 0, tail = 0;
    if (key.size() >= 4) {
      std::memcpy(&head, key.data(), 4);
      std::memcpy(&tail, key.data() + key.size() - 4, 4);
    } else if (!key.empty()) {
      std::memcpy(&head, key.data(), key.size());
    }
    return ((std::uint64_t{head} << 32) | tail) | 0x2020202020202020u;
  }
  // One of 64 bits picked by a hash of the tag: a key whose bit is clear in key_bits_ is not
  // in the table, which spares most new keys the search.
  static std::uint64_t KeyBit(std::uint64_t tag) {
    return std::uint64_t{1} << ((tag * 0x9E3779B97F4A7C15u) >> 58);
  }
  // A GetManyAt hint: the key was absent from the last message.
  static constexpr std::uint32_t kAbsent = ~std::uint32_t{0};

  // GetManyAt once a hint has failed: every key not at its hint is searched for, and its hint
  // moved to where it is found, or set to kAbsent.
  template <std::size_t N>
  [[gnu::noinline]] std::array<std::string_view, N> SearchAt(
      const std::array<std::string_view, N>& keys, std::array<std::uint32_t, N>& at) const {
    std::array<std::string_view, N> values{};
    for (std::size_t k = 0; k < N; ++k) {
      std::size_t i = at[k];
      if (i >= slots_.size() || !KeyIs(slots_[i], keys[k])) {
        i = IndexOf(keys[k], Tag(keys[k]));
        if (i == slots_.size()) {
          at[k] = kAbsent;
          continue;
        }
        at[k] = static_cast<std::uint32_t>(i);
      }
      values[k] = ValueOf(slots_[i]);
    }
    return values;
  }
  // True when the entry's key is `key`. For GetManyAt's checks, which expect a match: the
  // bytes are compared at once, a word at a time (the last word overlapping the one before),
  // which folds to a comparison or two for a constant key where a call to memcmp would not.
  [[gnu::always_inline]] bool KeyIs(const Slot& s, std::string_view key) const {
    const std::size_t n = key.size();
    if (s.key_len != n) return false;
    const char* at = text_.data() + s.key_off;
    if (n < 8) return std::string_view(at, n) == key;
    std::uint64_t a, b;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&a, at + i, 8);
      std::memcpy(&b, key.data() + i, 8);
      if (a != b) return false;
    }
    std::memcpy(&a, at + n - 8, 8);
    std::memcpy(&b, key.data() + n - 8, 8);
    return a == b;
  }
  [[gnu::always_inline]] std::string_view ValueOf(const Slot& s) const {
    return std::string_view(text_.data() + s.value_off, s.value_len);
  }
  // The index of key's entry, or size() when absent.
  std::size_t IndexOf(std::string_view key, std::uint64_t tag) const {
    if (!(key_bits_ & KeyBit(tag))) return slots_.size();
    std::size_t i = 0;
    for (; i < slots_.size(); ++i) {
      const Slot& s = slots_[i];
      if (s.tag == tag && std::string_view(text_.data() + s.key_off, s.key_len) == key) break;
    }
    return i;
  }
  // For the parser, which fills a new table line by line. Meanwhile all of the text is room
  // and the parser keeps the count of bytes used: Room returns n bytes of room after them,
  // growing the text when needed, and EndFill cuts the text to the bytes used.
  void BeginFill(std::size_t entries, std::size_t text_bytes);
  char* Room(std::size_t used, std::size_t n);
  void EndFill(std::size_t used);
  // For the parser: the entry whose key (of the given tag) is the key_len bytes at offset at
  // of the text and whose value is the value_len bytes after them, replacing the value of an
  // equal key.
  void AddWritten(std::size_t at, std::size_t key_len, std::size_t value_len, std::uint64_t tag);
  // Appends a then b to the text and returns the offset of a. Either may be a view into the
  // text: when the buffer must grow, the old one is freed only after both are copied.
  std::size_t Append(std::string_view a, std::string_view b) {
    const std::size_t at = text_.size();
    const std::size_t need = at + a.size() + b.size();
    if (need > text_.capacity()) {
      std::string grown;
      grown.reserve(std::max(need, 2 * text_.capacity()));
      grown.append(text_).append(a).append(b);
      text_.swap(grown);
    } else {
      text_.append(a).append(b);
    }
    return at;
  }

  std::vector<Slot> slots_;
  std::uint64_t key_bits_ = 0;  // KeyBit of every key in slots_
  std::string text_;
};

// Yields each entry as a pair of views into the table, valid until the table is changed.
class ParamTable::Iterator {
 public:
  using iterator_category = std::input_iterator_tag;  // yields values, not references
  using iterator_concept = std::forward_iterator_tag;
  using value_type = Entry;
  using reference = Entry;
  using difference_type = std::ptrdiff_t;

  Iterator() = default;
  Entry operator*() const {
    return {std::string_view(text_ + slot_->key_off, slot_->key_len),
            std::string_view(text_ + slot_->value_off, slot_->value_len)};
  }
  Iterator& operator++() {
    ++slot_;
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++slot_;
    return old;
  }
  bool operator==(const Iterator&) const = default;

 private:
  friend class ParamTable;
  Iterator(const char* text, const Slot* slot) : text_(text), slot_(slot) {}
  const char* text_ = nullptr;
  const Slot* slot_ = nullptr;
};

inline ParamTable::Iterator ParamTable::begin() const { return {text_.data(), slots_.data()}; }
inline ParamTable::Iterator ParamTable::end() const {
  return {text_.data(), slots_.data() + slots_.size()};
}

struct Message {
  std::string head;   // a colon-less line before any parameter line, as read; or empty
  MsgType type;       // canonical kind key, or empty
  std::string value;  // event name, action name or response status
  std::optional<ParamTable> params;  // always present in a parsed message
  // When its bytes arrived (the socket read that brought them), as the connection stamps each
  // message it reads; unknown (default) for a message made or parsed elsewhere.
  base::Instant received{};

  // A parameter's value by canonical key; empty when absent (or when there is no table).
  std::string_view Param(std::string_view canonical_key) const {
    return params ? params->Get(canonical_key) : std::string_view();
  }
  // Several parameters' values by canonical key, in one search.
  template <std::size_t N>
  std::array<std::string_view, N> Params(const std::array<std::string_view, N>& keys) const {
    return params ? params->GetMany(keys) : std::array<std::string_view, N>{};
  }
  // The same, looked for first where `at` says (see ParamTable::GetManyAt).
  template <std::size_t N>
  [[gnu::always_inline]] std::array<std::string_view, N> ParamsAt(
      const std::array<std::string_view, N>& keys, ParamTable::Hints<N>& at) const {
    return params ? params->GetManyAt(keys, at) : std::array<std::string_view, N>{};
  }

  // Writes the wire form (head, kind line, parameter lines, empty line; every line ends CR
  // LF), one write per line; stops at and returns the first failed write.
  base::Status Write(base::ByteSink& writer) const;
};

// The canonical form of a key or kind value: unchanged when it holds any byte other than an
// ASCII letter, digit or hyphen; otherwise upper case at the start and after each hyphen,
// lower case elsewhere ("CallerIDNum" -> "Calleridnum", "x-caller-id" -> "X-Caller-Id").
std::string Canonical(std::string_view text);

// MessagePool: recycles the storage of parsed messages between the task that parses them and
// the tasks that drop them. A message taken from the pool goes back to it when its last
// reference is dropped, on whichever task that happens, emptied but with its storage (the
// parameter table's entries and text, the value's text) kept, and the shared pointer's control
// block lives inside it. So a reader that parses into pooled messages does no allocation per
// message once the pool holds enough of them, and neither does the task that drops them.
//
// Acquire belongs to the pool's owner task alone; messages may be dropped on any task, also
// after the pool itself was destroyed (their storage is then freed). The pool keeps about
// max_kept messages (at most twice that: the ones given back and the owner's unused ones); a
// returned message beyond that, or one whose text has grown beyond kMaxKeptText, is freed.
class MessagePool {
 public:
  static constexpr std::size_t kDefaultKept = 64;
  static constexpr std::size_t kMaxKeptText = 16 * 1024;

  explicit MessagePool(std::size_t max_kept = kDefaultKept);
  ~MessagePool();
  MessagePool(const MessagePool&) = delete;
  MessagePool& operator=(const MessagePool&) = delete;

  // An empty message with an empty params table: a recycled one when the pool has one.
  std::shared_ptr<Message> Acquire();

  // Messages the pool holds for reuse. On the owner's task (for tests and benchmarks).
  std::size_t Kept() const;

 private:
  struct Node;
  struct State;
  template <class T>
  class NodeAllocator;
  static void Release(Node* node);

  State* state_;  // shared with the pooled messages; freed by the last of them and the pool
};

// Reads the next message from the scanner: a message; nullptr at the clean end of the stream
// (lines of an unfinished message are dropped); or an error (read error, line too long,
// "Line missing colon: '...'", of kind base::ErrorKind::kLineWithoutColon). With a pool, the
// message is taken from it (see MessagePool).
//
// The output of a command as Asterisk frames it (before version 12) is read whole: in a
// response of status "Follows", from the first line after its "Privilege: Command" line that
// is neither an "ActionID" line nor empty, every line up to the one that ends in
// "--END COMMAND--" is the command's raw text, lines without a colon and empty ones included;
// the message ends at the empty line after it, with that text (its lines joined by LF, the
// marker left out, at most kMaxOutput bytes kept) as its "Output" parameter.
base::Result<MessagePtr> ParseMessage(ami::LineScanner& scanner, MessagePool* pool = nullptr);

// MessageReader: ParseMessage for a pushed scanner (see ami::LineScanner), which may run out
// of bytes in the middle of a message: the lines read so far are kept, and the next call goes
// on from there. Not thread-safe: it belongs to the scanner's owner.
//
// A manager interface ends every line with CR LF, so an LF alone in its stream is part of a
// value. Told so (LineEnds::kAsFirstLine), the reader learns the stream's line end from its
// first line (the greeting): when that ends in CR LF, a line that ends in an LF alone goes on
// in the next one, and the value keeps the LF; the whole line is held to the scanner's limit.
// A stream whose first line ends in an LF alone is read line by line at every LF, as before.
class MessageReader {
 public:
  enum class LineEnds { kLf, kAsFirstLine };
  // The most of a command's output a message keeps.
  static constexpr std::size_t kMaxOutput = ami::LineScanner::kMaxLine;

  explicit MessageReader(MessagePool* pool = nullptr, LineEnds ends = LineEnds::kLf)
      : pool_(pool), ends_(ends == LineEnds::kAsFirstLine ? Ends::kLearn : Ends::kLf) {}

  // As ParseMessage; nullptr also when the scanner is starved (scanner.Starved()) with the
  // message unfinished.
  base::Result<MessagePtr> Next(ami::LineScanner& scanner);

  // The bytes the scanner is given from now on arrived `at`: a message whose first line comes
  // from them is stamped with it (Message::received).
  void BytesArrived(const base::Instant& at) { arrived_ = at; }

 private:
  enum class Ends : std::uint8_t { kLf, kLearn, kCrLf };
  // Where the message stands in a command's output (see ParseMessage).
  enum class Output : std::uint8_t { kNone, kDone, kPrivilege, kBody };

  // The output line `line` taken in; true when it was the last.
  bool TakeOutput(std::string_view line);

  MessagePool* const pool_;
  base::Instant arrived_{};
  bool begun_ = false;            // the message being read has its first line (and its stamp)
  std::shared_ptr<Message> msg_;  // the message being read, while one is
  std::size_t used_ = 0;          // bytes of its table's text in use
  bool head_set_ = false;
  Ends ends_;
  bool joining_ = false;  // joined_ holds the start of a line whose LFs alone came so far
  std::string joined_;
  Output output_ = Output::kNone;
  std::string output_text_;
};

}  // namespace ami
