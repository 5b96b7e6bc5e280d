#include "ami/message.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "base/mutex.hpp"
#include "base/text.hpp"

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

base::Result<MessagePtr> ParseMessage(ami::LineScanner& scanner, MessagePool* pool) {
  return MessageReader(pool).Next(scanner);
}

namespace {

constexpr std::string_view kEndCommand = "--END COMMAND--";

// Whether the line is an "ActionID" parameter line, in any letter case.
bool IsActionIdLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  return base::AsciiLower(base::TrimWhiteSpace(line.substr(0, colon))) == "actionid";
}

base::Error TooLong() {
  return base::Error(base::ErrorKind::kLineTooLong, {}, 0,
                     std::string(ami::LineScanner::kLineTooLong));
}

}  // namespace

bool MessageReader::TakeOutput(std::string_view line) {
  const bool last = line.ends_with(kEndCommand);
  if (last) line.remove_suffix(kEndCommand.size());
  if (!last || !line.empty()) {
    const std::size_t room = kMaxOutput - std::min(kMaxOutput, output_text_.size());
    output_text_.append(line.substr(0, room));
    if (!last && output_text_.size() < kMaxOutput) output_text_.push_back('\n');
  }
  if (last) {
    // The LF after the last whole line is no part of the text.
    if (output_text_.ends_with('\n')) output_text_.pop_back();
    output_ = Output::kDone;
  }
  return last;
}

base::Result<MessagePtr> MessageReader::Next(ami::LineScanner& scanner) {
  if (!msg_) {
    msg_ = pool_ ? pool_->Acquire() : std::make_shared<Message>();
    ParamTable& params = msg_->params ? *msg_->params : msg_->params.emplace();
    params.BeginFill(kTypicalParams, kTypicalText);
    used_ = 0;
    head_set_ = false;
    output_ = Output::kNone;
    output_text_.clear();
    begun_ = false;
  }
  ParamTable& params = *msg_->params;
  for (;;) {
    base::Result<std::optional<std::string_view>> next = scanner.Next();
    if (!next) {
      msg_.reset();
      return std::unexpected(next.error());
    }
    if (!*next) {
      // Starved, the message goes on with the next bytes; at the clean end an unfinished
      // message is dropped.
      if (!scanner.Starved()) msg_.reset();
      return MessagePtr();
    }
    std::string_view line = **next;
    if (!begun_) {
      msg_->received = arrived_;
      begun_ = true;
    }
    if (ends_ != Ends::kLf) {
      const bool crlf = scanner.EndedInCrLf();
      if (ends_ == Ends::kLearn) [[unlikely]] {
        ends_ = crlf ? Ends::kCrLf : Ends::kLf;
      }
      // A command's raw output ends its lines with an LF alone: taken line by line below.
      if ((!crlf || joining_) && ends_ == Ends::kCrLf && output_ < Output::kPrivilege)
          [[unlikely]] {
        if (!joining_) joined_.clear();
        if (joined_.size() + line.size() + 2 > ami::LineScanner::kMaxLine) {
          msg_.reset();
          joining_ = false;
          return std::unexpected(TooLong());
        }
        joined_.append(line);
        if (!crlf) {
          joined_.push_back('\n');
          joining_ = true;
          continue;
        }
        joining_ = false;
        line = joined_;
      }
    }
    if (output_ >= Output::kPrivilege) [[unlikely]] {
      // An ActionID line may come between the privilege and the output; an empty line there
      // ends a response that has no output after all.
      if (output_ == Output::kPrivilege && !line.empty() && !IsActionIdLine(line)) {
        output_ = Output::kBody;
      }
      if (output_ == Output::kBody) {
        TakeOutput(line);
        continue;
      }
    }
    if (line.empty()) {
      params.EndFill(used_);
      if (output_ != Output::kNone) [[unlikely]] {
        if (!output_text_.empty()) params.Set("Output", output_text_);
      }
      return MessagePtr(std::move(msg_));
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (head_set_ || !params.empty()) {
        std::string text = "Line missing colon: '";
        text.append(line);
        text.push_back('\'');
        msg_.reset();
        return std::unexpected(
            base::Error(base::ErrorKind::kLineWithoutColon, {}, 0, std::move(text)));
      }
      msg_->head.assign(line);
      head_set_ = true;
      continue;
    }
    // The canonical key and the value go straight into the table's text (the line is a view
    // into the scanner's buffer or joined_, never into the table).
    const std::string_view raw_key = base::TrimWhiteSpace(line.substr(0, colon));
    const std::string_view value = base::TrimWhiteSpace(line.substr(colon + 1));
    char* const out = params.Room(used_, raw_key.size() + value.size());
    CanonicalTo(raw_key, out);
    const std::string_view key(out, raw_key.size());
    if (IsKind(key)) {
      msg_->type.assign(key);
      CanonicalInto(value, msg_->value);
      continue;
    }
    std::memcpy(out + key.size(), value.data(), value.size());
    params.AddWritten(used_, key.size(), value.size(), ParamTable::Tag(raw_key));
    used_ += key.size() + value.size();
    if (key.size() == 9 && key == "Privilege") [[unlikely]] {
      if (output_ == Output::kNone && value == "Command" && msg_->type == "Response" &&
          msg_->value == "Follows") {
        output_ = Output::kPrivilege;
      }
    }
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
  mutable base::Mutex mu;
  std::vector<Node*> returned GUARDED_BY(mu);  // emptied messages given back
  std::size_t nodes GUARDED_BY(mu) = 0;        // nodes alive, in use or kept
  bool pool_gone GUARDED_BY(mu) = false;       // the pool was destroyed
  std::vector<Node*> stash;  // the owner's alone; taken from `returned` a list at a time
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
    base::MutexLock lock(state_->mu);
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
    base::MutexLock lock(s.mu);
    s.stash.swap(s.returned);  // `returned` gets the stash's empty storage
  }
  Node* node;
  if (!s.stash.empty()) {
    node = s.stash.back();
    s.stash.pop_back();
  } else {
    node = new Node{Message{}, &s, {}};
    node->msg.params.emplace();
    base::MutexLock lock(s.mu);
    ++s.nodes;
  }
  struct Keep {  // the node, not the message, is what is given back
    void operator()(Message*) const {}
  };
  return std::shared_ptr<Message>(&node->msg, Keep{}, NodeAllocator<Message>(node));
}

// On the owner's task (it reads the stash).
std::size_t MessagePool::Kept() const {
  base::MutexLock lock(state_->mu);
  return state_->returned.size() + state_->stash.size();
}

void MessagePool::Release(Node* node) {
  State* const s = node->state;
  Message& m = node->msg;
  const bool fits = m.params && m.params->text_.capacity() <= kMaxKeptText &&
                    m.value.capacity() <= kMaxKeptText && m.head.capacity() <= kMaxKeptText;
  if (fits) {
    m.head.clear();
    m.type.clear();
    m.value.clear();
    m.params->Clear();
    m.received = {};
  }
  bool last = false;
  {
    base::MutexLock lock(s->mu);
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
  if (!head.empty()) {
    if (auto s = out.Line(head); !s) return s;
  }
  if (!type.empty()) {
    if (auto s = out.Line(type, std::string_view(": "), value); !s) return s;
  }
  if (params) {
    for (const auto& [k, v] : *params) {
      if (auto s = out.Line(k, std::string_view(": "), v); !s) return s;
    }
  }
  return out.Line();
}

}  // namespace ami
