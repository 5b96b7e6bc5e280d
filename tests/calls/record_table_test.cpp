// Records by id: ids compared a word at a time, look-ups that hold through growth and removals
// in crowded runs, and removed records coming back as new.
#include "calls/record_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>

namespace calls {
namespace {

struct Record {
  std::string id;
  std::size_t hash = 0;
  int payload = 0;

  void Renew() {
    id.clear();
    hash = 0;
    payload = 0;
  }
};

// Every length a word-wise comparison treats differently (shorter than a word, whole words,
// a last word overlapping the one before), with one byte changed at each place in turn.
TEST(SameId, TellsEveryByteAtEveryLength) {
  for (std::size_t n = 0; n <= 25; ++n) {
    const std::string id = std::string("1797523967.130-0123456789").substr(0, n);
    EXPECT_TRUE(SameId(id, std::string(id))) << n;
    EXPECT_FALSE(SameId(id, id + "1")) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string other = id;
      other[at] ^= 0x01;
      EXPECT_FALSE(SameId(id, other)) << n << " at " << at;
    }
  }
}

// Every id lands on one of four slots about the end of the table, whatever its size: the last
// two and the first two. Runs are long and wrap around, and removals move entries across the
// wrap, some of them back to their own slot.
struct CrowdingHash {
  std::size_t operator()(std::string_view id) const {
    return static_cast<std::size_t>(id.back() % 4) - 2;  // -2, -1, 0, 1: wraps to the end
  }
};

TEST(RecordTable, FindsWhatItHoldsThroughGrowthAndRemovalsInCrowdedRuns) {
  RecordTable<Record, CrowdingHash> table;
  std::map<std::string, Record*> held;  // what the table should hold, and where
  std::mt19937 random(7);
  for (int step = 0; step < 4000; ++step) {
    const std::string id = "ch" + std::to_string(random() % 48);
    if (random() % 3 != 0) {
      auto [rec, added] = table.Add(id);
      ASSERT_EQ(added, !held.contains(id)) << step;
      if (added) {
        rec->payload = step;
        held[id] = rec;
      }
      ASSERT_EQ(rec, held[id]) << step;  // records stay put
    } else if (auto it = held.find(id); it != held.end()) {
      table.Remove(it->second);
      held.erase(it);
    }
    ASSERT_EQ(table.size(), held.size()) << step;
    for (int k = 0; k < 48; ++k) {
      const std::string probe = "ch" + std::to_string(k);
      auto it = held.find(probe);
      ASSERT_EQ(table.Find(probe), it == held.end() ? nullptr : it->second) << step << " " << probe;
    }
  }
  std::size_t visited = 0;
  table.ForEach([&](Record& rec) {
    ++visited;
    EXPECT_EQ(held.at(rec.id), &rec);
  });
  EXPECT_EQ(visited, held.size());
}

TEST(RecordTable, RemovedRecordComesBackAsNew) {
  RecordTable<Record> table;
  Record* first = table.Add("1797523967.130").first;
  first->payload = 42;
  table.Remove(first);
  EXPECT_EQ(table.Find("1797523967.130"), nullptr);
  auto [again, added] = table.Add("1797523967.131");
  EXPECT_TRUE(added);
  EXPECT_EQ(again, first);  // the spare record, not a new allocation
  EXPECT_EQ(again->id, "1797523967.131");
  EXPECT_EQ(again->payload, 0);
  EXPECT_EQ(table.Find("1797523967.131"), again);
}

}  // namespace
}  // namespace calls
