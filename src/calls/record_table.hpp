// Records kept by a text id, and the records kept for reuse once they are done with.
//
// The call tracker looks up a channel or two by unique id for nearly every event it follows,
// and makes and forgets channels, bridges and conversations all day. RecordTable holds records
// by id with no node per entry and is searched with a string_view taken from a message;
// SpareRecords keeps finished records with the room of their strings and lists, so records that
// come and go allocate nothing once as many have lived at once before.
//
// A record type has a `std::string id`, a `std::size_t hash` (what the table's hash gave for the
// id) and `Renew()`, which makes a used record as new while its strings keep their room.
// Neither class is thread-safe: one task owns them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace calls {

// A hash of short texts: unique ids are 12 to 20 bytes ("1797523967.130"), so eight bytes at a
// time with a multiply-and-shift mix. Transparent, so a map keyed by std::string is searched
// with a string_view. Inline: it runs for every look-up.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15u;
    std::uint64_t h = text.size() * kMul;
    auto mix = [&h](std::uint64_t word) {
      h = (h ^ word) * kMul;
      h ^= h >> 29;
    };
    const char* at = text.data();
    const std::size_t size = text.size();
    std::uint64_t word = 0;
    if (size < 8) {
      for (std::size_t i = 0; i < size; ++i) word = (word << 8) | static_cast<unsigned char>(at[i]);
      mix(word);
    } else {
      // Whole words, then the last eight bytes (overlapping the last word read).
      std::size_t i = 0;
      for (; i + 8 <= size; i += 8) {
        std::memcpy(&word, at + i, 8);
        mix(word);
      }
      if (i < size) {
        std::memcpy(&word, at + size - 8, 8);
        mix(word);
      }
    }
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// True when `id` is `text`: a word at a time rather than a call to memcmp, since ids are short.
bool SameId(std::string_view id, std::string_view text);

// Finished records of one kind, kept (up to kMost) for the next ones.
template <class Record>
class SpareRecords {
 public:
  static constexpr std::size_t kMost = 64;

  // A record as new: a kept one renewed, or else a new one.
  std::unique_ptr<Record> Take() {
    if (spare_.empty()) return std::make_unique<Record>();
    std::unique_ptr<Record> rec = std::move(spare_.back());
    spare_.pop_back();
    rec->Renew();
    return rec;
  }

  // Keeps a finished record for a later Take; it is freed when kMost are kept already.
  void Keep(std::unique_ptr<Record> rec) {
    if (spare_.size() < kMost) spare_.push_back(std::move(rec));
  }

 private:
  std::vector<std::unique_ptr<Record>> spare_;
};

// Records by id: open addressing (linear probing over a power-of-two number of slots, at most
// half of them used) of pointers to the records, each holding its id and the id's hash. A
// look-up is a hash, a step or two and one comparison of ids. Records stay put while the table
// holds them (only the slots pointing at them move), so records may point at each other; a
// removed record goes to the table's spares and comes back renewed from a later Add. `Hash` is
// TextHash but for tests, which make ids collide.
template <class Record, class Hash = TextHash>
class RecordTable {
 public:
  std::size_t size() const { return size_; }

  // The record `id`, or null.
  Record* Find(std::string_view id) const {
    const std::size_t hash = Hash{}(id);
    for (std::size_t i = hash & Mask();; i = (i + 1) & Mask()) {
      Record* rec = slots_[i].get();
      if (!rec) return nullptr;  // an empty slot ends the run the id would be in
      if (rec->hash == hash && SameId(rec->id, id)) return rec;
    }
  }

  // The record `id`, made new when absent; true when made.
  std::pair<Record*, bool> Add(std::string_view id) {
    const std::size_t hash = Hash{}(id);
    std::size_t i = hash & Mask();
    for (; slots_[i]; i = (i + 1) & Mask()) {
      if (slots_[i]->hash == hash && SameId(slots_[i]->id, id)) return {slots_[i].get(), false};
    }
    if (2 * (size_ + 1) > slots_.size()) {
      Grow();
      for (i = hash & Mask(); slots_[i];) i = (i + 1) & Mask();
    }
    std::unique_ptr<Record> rec = spare_.Take();
    rec->id.assign(id);
    rec->hash = hash;
    slots_[i] = std::move(rec);
    ++size_;
    return {slots_[i].get(), true};
  }

  // Forgets `rec`, which the table holds.
  void Remove(const Record* rec) {
    std::size_t i = rec->hash & Mask();
    while (slots_[i].get() != rec) i = (i + 1) & Mask();
    std::unique_ptr<Record> gone = std::move(slots_[i]);
    --size_;
    // The entries after the hole in its run move up into it unless their own slot lies
    // between (cyclically), so that no look-up meets an empty slot before its entry.
    for (std::size_t j = (i + 1) & Mask(); slots_[j]; j = (j + 1) & Mask()) {
      const std::size_t home = slots_[j]->hash & Mask();
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    spare_.Keep(std::move(gone));
  }

  // Calls f(Record&) for every record held; f must neither add nor remove records.
  template <class F>
  void ForEach(F f) {
    for (std::unique_ptr<Record>& slot : slots_) {
      if (slot) f(*slot);
    }
  }

 private:
  std::size_t Mask() const { return slots_.size() - 1; }

  void Grow() {
    std::vector<std::unique_ptr<Record>> old(2 * slots_.size());
    old.swap(slots_);
    for (std::unique_ptr<Record>& rec : old) {
      if (!rec) continue;
      std::size_t i = rec->hash & Mask();
      while (slots_[i]) i = (i + 1) & Mask();
      slots_[i] = std::move(rec);
    }
  }

  std::vector<std::unique_ptr<Record>> slots_ = std::vector<std::unique_ptr<Record>>(16);
  std::size_t size_ = 0;
  SpareRecords<Record> spare_;
};

}  // namespace calls
