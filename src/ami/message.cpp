#include "ami/message.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace ami {
namespace {

constexpr bool IsAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// The canonical form of text written to out byte by byte; false (with out partly written)
// when a byte is outside the alphabet.
bool CanonicalBytes(std::string_view text, char* out) {
  bool upper = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsAsciiLetter(c)) {
      out[i] = static_cast<char>(upper ? (c & ~0x20) : (c | 0x20));
      upper = false;
    } else if ((c >= '0' && c <= '9') || c == '-') {
      out[i] = static_cast<char>(c);
      upper = c == '-';
    } else {
      return false;
    }
  }
  return true;
}

// The canonical form, a word (4 or 8 bytes) at a time: each byte's class is a flag in its high
// bit, computed for all bytes of the word at once ("SIMD within a register"). This takes a
// fraction of the instructions and branches of the byte loop.
template <class W>
constexpr W kEveryByte = static_cast<W>(~W{0}) / 0xFF;  // 0x01 in each byte

// 0x80 in each byte of w that lies in [lo, hi], 0 in the others. Every byte of w must be
// below 0x80, so that no sum carries into the next byte.
template <class W>
constexpr W BytesIn(W w, unsigned lo, unsigned hi) {
  return (w + kEveryByte<W> * (0x80 - lo)) & ~(w + kEveryByte<W> * (0x7F - hi)) &
         kEveryByte<W> * 0x80;
}

// The canonical form of the sizeof(W) bytes at in, written to out; the first of them is
// upper case (if a letter) when starts_word. False, with nothing written, when a byte is
// outside the alphabet. Little-endian: the first byte is the lowest.
template <class W>
[[gnu::always_inline]] inline bool CanonicalWord(const char* in, char* out, bool starts_word) {
  constexpr W kHigh = kEveryByte<W> * 0x80;
  W w;
  std::memcpy(&w, in, sizeof w);
  if (w & kHigh) return false;
  const W letter = BytesIn<W>(w | kEveryByte<W> * 0x20, 'a', 'z');
  const W hyphen = BytesIn<W>(w, '-', '-');
  const W digit = BytesIn<W>(w, '0', '9');
  if ((letter | hyphen | digit) != kHigh) return false;
  // Upper case: letters at the start or after a hyphen; lower case: the other letters.
  const W upper = ((hyphen << 8) | (starts_word ? W{0x80} : W{0})) & letter;
  w = (w | (letter >> 2)) & ~(upper >> 2);
  std::memcpy(out, &w, sizeof w);
  return true;
}

// Writes the canonical form of text to out (text.size() bytes; the two do not overlap). The
// text is converted in words while the alphabet is checked, and copied unchanged only when a
// byte outside the alphabet turns up. A length that is not a multiple of the word size ends
// with a word overlapping the one before it, which converts the shared bytes the same way.
[[gnu::always_inline]] inline void CanonicalTo(std::string_view text, char* out) {
  const char* const in = text.data();
  const std::size_t n = text.size();
  bool ok = true;
  if constexpr (std::endian::native != std::endian::little) {
    ok = CanonicalBytes(text, out);
  } else if (n >= 8) {
    std::size_t i = 0;
    for (; ok && i + 8 <= n; i += 8) {
      ok = CanonicalWord<std::uint64_t>(in + i, out + i, i == 0 || in[i - 1] == '-');
    }
    if (ok && i < n) ok = CanonicalWord<std::uint64_t>(in + n - 8, out + n - 8, in[n - 9] == '-');
  } else if (n >= 4) {
    ok = CanonicalWord<std::uint32_t>(in, out, true) &&
         CanonicalWord<std::uint32_t>(in + n - 4, out + n - 4, n == 4 || in[n - 5] == '-');
  } else {
    ok = CanonicalBytes(text, out);
  }
  if (!ok) std::memcpy(out, in, n);
}

// Writes the canonical form of text into out (replacing its content), reusing out's storage.
void CanonicalInto(std::string_view text, std::string& out) {
  out.resize(text.size());
  CanonicalTo(text, out.data());
}

// Space, tab, LF, VT, FF or CR, tested with one mask.
constexpr bool IsAsciiSpace(unsigned char c) {
  constexpr std::uint64_t kSpaces = (std::uint64_t{1} << ' ') | (std::uint64_t{1} << '\t') |
                                    (std::uint64_t{1} << '\n') | (std::uint64_t{1} << '\v') |
                                    (std::uint64_t{1} << '\f') | (std::uint64_t{1} << '\r');
  return c <= ' ' && ((kSpaces >> c) & 1) != 0;
}

// The white-space code points outside ASCII: NEL, NO-BREAK SPACE and the space separators,
// line and paragraph separators of Unicode.
constexpr bool IsUnicodeSpace(std::uint32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the well-formed UTF-8 sequence at the start of s that encodes one of the Unicode
// white-space code points, or 0. Every such code point takes two or three bytes.
std::size_t LeadingUnicodeSpace(std::string_view s) {
  if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xC2) {
    const unsigned char b = static_cast<unsigned char>(s[1]);
    if (b == 0x85 || b == 0xA0) return 2;
    return 0;
  }
  if (s.size() >= 3) {
    const unsigned char b0 = static_cast<unsigned char>(s[0]);
    const unsigned char b1 = static_cast<unsigned char>(s[1]);
    const unsigned char b2 = static_cast<unsigned char>(s[2]);
    if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    return IsUnicodeSpace(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the well-formed white-space sequence that ends s, or 0.
std::size_t TrailingUnicodeSpace(std::string_view s) {
  if (s.size() >= 2 && LeadingUnicodeSpace(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && LeadingUnicodeSpace(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

// Trim's work, inlined into the parser, which trims two pieces of every line.
[[gnu::always_inline]] inline std::string_view TrimText(std::string_view text) {
  // An ASCII byte at an end is white space or not by itself; only a byte of 0x80 and above
  // may belong to a Unicode white-space sequence.
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    std::size_t n = 0;
    if (c < 0x80) {
      n = IsAsciiSpace(c) ? 1 : 0;
    } else {
      n = LeadingUnicodeSpace(text);
    }
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.back());
    std::size_t n = 0;
    if (c < 0x80) {
      n = IsAsciiSpace(c) ? 1 : 0;
    } else {
      n = TrailingUnicodeSpace(text);
    }
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

// Room for the parameters of most events and for their text, so the table grows at most once
// while it is read.
constexpr std::size_t kTypicalParams = 24;
constexpr std::size_t kTypicalText = 512;

bool IsKind(std::string_view canonical_key) {
  return canonical_key == "Event" || canonical_key == "Action" || canonical_key == "Response";
}

// A ByteSink write of one line: text pieces and CR LF, built in a reused buffer.
class LineWriter {
 public:
  explicit LineWriter(base::ByteSink& sink) : sink_(sink) {}
  template <class... Parts>
  base::Status Line(const Parts&... parts) {
    line_.clear();
    (line_.append(parts), ...);
    line_.append("\r\n");
    return sink_.WriteBytes(line_);
  }

 private:
  base::ByteSink& sink_;
  std::string line_;
};

}  // namespace

std::string Canonical(std::string_view text) {
  std::string out;
  CanonicalInto(text, out);
  return out;
}

std::string_view Trim(std::string_view text) { return TrimText(text); }

void ParamTable::BeginFill(std::size_t entries, std::size_t text_bytes) {
  slots_.reserve(entries);
  text_.resize_and_overwrite(text_bytes, [](char*, std::size_t n) { return n; });
}

[[gnu::always_inline]] inline char* ParamTable::Room(std::size_t used, std::size_t n) {
  if (n > text_.size() - used) {
    text_.resize_and_overwrite(std::max(used + n, 2 * text_.size()),
                               [](char*, std::size_t size) { return size; });
  }
  return text_.data() + used;
}

void ParamTable::EndFill(std::size_t used) { text_.resize(used); }

[[gnu::always_inline]] inline void ParamTable::AddWritten(std::size_t at, std::size_t key_len,
                                                          std::size_t value_len,
                                                          std::uint64_t tag) {
  const std::string_view key(text_.data() + at, key_len);
  if (const std::size_t i = IndexOf(key, tag); i < slots_.size()) {
    slots_[i].value_off = at + key_len;
    slots_[i].value_len = value_len;
    return;
  }
  slots_.push_back({tag, at, key_len, at + key_len, value_len});
  key_bits_ |= KeyBit(tag);
}

base::Result<MessagePtr> ParseMessage(base::LineScanner& scanner, MessagePool* pool) {
  std::shared_ptr<Message> msg = pool ? pool->Acquire() : std::make_shared<Message>();
  ParamTable& params = msg->Params ? *msg->Params : msg->Params.emplace();
  params.BeginFill(kTypicalParams, kTypicalText);
  std::size_t used = 0;  // bytes of the table's text in use
  bool head_set = false;
  for (;;) {
    base::Result<std::optional<std::string_view>> next = scanner.Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return MessagePtr();  // clean end: an unfinished message is dropped
    const std::string_view line = **next;
    if (line.empty()) {
      params.EndFill(used);
      return MessagePtr(std::move(msg));
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (head_set || !params.empty()) {
        std::string text = "Line missing colon: '";
        text.append(line);
        text.push_back('\'');
        return base::Fail(std::move(text));
      }
      msg->Head.assign(line);
      head_set = true;
      continue;
    }
    // The canonical key and the value go straight into the table's text (the line is a view
    // into the scanner's buffer, never into the table).
    const std::string_view raw_key = TrimText(line.substr(0, colon));
    const std::string_view value = TrimText(line.substr(colon + 1));
    char* const out = params.Room(used, raw_key.size() + value.size());
    CanonicalTo(raw_key, out);
    const std::string_view key(out, raw_key.size());
    if (IsKind(key)) {
      msg->Type.assign(key);
      CanonicalInto(value, msg->Value);
      continue;
    }
    std::memcpy(out + key.size(), value.data(), value.size());
    params.AddWritten(used, key.size(), value.size(), ParamTable::Tag(raw_key));
    used += key.size() + value.size();
  }
}

// One pooled message: the message, and room for the control block of the shared pointers
// that hold it (so a message costs no allocation of its own when recycled).
struct MessagePool::Node {
  static constexpr std::size_t kBlockSize = 64;
  Message msg;
  State* state;
  alignas(std::max_align_t) unsigned char block[kBlockSize];
};

struct MessagePool::State {
  explicit State(std::size_t max) : max_kept(max) { returned.reserve(max); }
  const std::size_t max_kept;
  mutable std::mutex mu;
  std::vector<Node*> returned;  // guarded by mu; emptied messages given back
  std::size_t nodes = 0;        // guarded by mu; nodes alive, in use or kept
  bool pool_gone = false;       // guarded by mu; the pool was destroyed
  std::vector<Node*> stash;     // the owner's alone; taken from `returned` a list at a time
};

// Allocates the control block of a pooled message's shared pointers inside its node, and gives
// the node back to the pool when the control block goes: that is the last use of the node,
// after the message's last reference (and any weak one) has gone.
template <class T>
class MessagePool::NodeAllocator {
 public:
  using value_type = T;
  explicit NodeAllocator(Node* node) : node_(node) {}
  template <class U>
  NodeAllocator(const NodeAllocator<U>& other) : node_(other.node_) {}
  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= Node::kBlockSize && alignof(T) <= alignof(std::max_align_t),
                  "the control block does not fit its room in the node");
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(node_->block);
  }
  void deallocate(T*, std::size_t) { Release(node_); }
  template <class U>
  bool operator==(const NodeAllocator<U>& other) const {
    return node_ == other.node_;
  }

 private:
  template <class U>
  friend class NodeAllocator;
  Node* node_;
};

MessagePool::MessagePool(std::size_t max_kept) : state_(new State(max_kept)) {}

MessagePool::~MessagePool() {
  std::vector<Node*> free_nodes = std::move(state_->stash);
  bool last;
  {
    std::lock_guard lock(state_->mu);
    state_->pool_gone = true;
    free_nodes.insert(free_nodes.end(), state_->returned.begin(), state_->returned.end());
    state_->returned.clear();
    state_->nodes -= free_nodes.size();
    last = state_->nodes == 0;
  }
  for (Node* n : free_nodes) delete n;
  if (last) delete state_;
}

std::shared_ptr<Message> MessagePool::Acquire() {
  State& s = *state_;
  if (s.stash.empty()) {
    std::lock_guard lock(s.mu);
    s.stash.swap(s.returned);  // `returned` gets the stash's empty storage
  }
  Node* node;
  if (!s.stash.empty()) {
    node = s.stash.back();
    s.stash.pop_back();
  } else {
    node = new Node{Message{}, &s, {}};
    node->msg.Params.emplace();
    std::lock_guard lock(s.mu);
    ++s.nodes;
  }
  struct Keep {  // the node, not the message, is what is given back
    void operator()(Message*) const {}
  };
  return std::shared_ptr<Message>(&node->msg, Keep{}, NodeAllocator<Message>(node));
}

// On the owner's task (it reads the stash).
std::size_t MessagePool::Kept() const {
  std::lock_guard lock(state_->mu);
  return state_->returned.size() + state_->stash.size();
}

void MessagePool::Release(Node* node) {
  State* const s = node->state;
  Message& m = node->msg;
  const bool fits = m.Params && m.Params->text_.capacity() <= kMaxKeptText &&
                    m.Value.capacity() <= kMaxKeptText && m.Head.capacity() <= kMaxKeptText;
  if (fits) {
    m.Head.clear();
    m.Type.clear();
    m.Value.clear();
    m.Params->Clear();
  }
  bool last = false;
  {
    std::lock_guard lock(s->mu);
    if (fits && !s->pool_gone && s->returned.size() < s->max_kept) {
      s->returned.push_back(node);
      return;
    }
    --s->nodes;
    last = s->pool_gone && s->nodes == 0;
  }
  delete node;
  if (last) delete s;
}

base::Status Message::Write(base::ByteSink& writer) const {
  LineWriter out(writer);
  if (!Head.empty()) {
    if (auto s = out.Line(Head); !s) return s;
  }
  if (!Type.empty()) {
    if (auto s = out.Line(Type, std::string_view(": "), Value); !s) return s;
  }
  if (Params) {
    for (const auto& [k, v] : *Params) {
      if (auto s = out.Line(k, std::string_view(": "), v); !s) return s;
    }
  }
  return out.Line();
}

}  // namespace ami
