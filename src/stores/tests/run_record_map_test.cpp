// The bounded run map behind the in-memory stores: which record a new run evicts at
// capacity (ties, replaced starts, deletions), that concurrent writers keep the map and
// its age index in step, and that the capacity is never exceeded.
#include "stores/internal/run_record_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace rudivir::stores::internal {
namespace {

struct Rec {
  std::string run_id;
  std::string started_at;
  int version = 0;
};

std::vector<std::string> ids(const RunRecordMap<Rec>& map) {
  std::vector<std::string> out;
  map.for_each_shared([&](const Rec& r) { out.push_back(r.run_id); });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RunRecordMap, EvictsTheOldestStartedAndAmongEqualStartsTheFirstStored) {
  struct Op {
    char kind;  // 'p' put, 'd' delete
    std::string run_id;
    std::string started_at;
  };
  struct Case {
    const char* what;
    std::vector<Op> ops;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"smallest start goes, wherever it was stored",
       {{'p', "a", "2026-01-02"}, {'p', "b", "2026-01-01"}, {'p', "c", "2026-01-03"}, {'p', "d", "2026-01-04"}},
       {"a", "c", "d"}},
      {"equal starts: the first stored goes, not the smallest id",
       {{'p', "z", "2026-01-01"}, {'p', "a", "2026-01-01"}, {'p', "m", "2026-01-01"}, {'p', "n", "2026-01-01"}},
       {"a", "m", "n"}},
      {"equal starts, evicted one after another in storing order",
       {{'p', "z", "2026-01-01"}, {'p', "a", "2026-01-01"}, {'p', "m", "2026-01-01"}, {'p', "n", "2026-01-01"},
        {'p', "o", "2026-01-01"}},
       {"m", "n", "o"}},
      {"a replaced run keeps its place among equal starts",
       {{'p', "x", "2026-01-01"}, {'p', "y", "2026-01-01"}, {'p', "x", "2026-01-01"}, {'p', "w", "2026-01-05"},
        {'p', "v", "2026-01-05"}},
       {"v", "w", "y"}},
      {"a replaced start moves the run in the order",
       {{'p', "a", "2026-01-01"}, {'p', "b", "2026-01-02"}, {'p', "c", "2026-01-03"}, {'p', "a", "2026-01-09"},
        {'p', "d", "2026-01-04"}},
       {"a", "c", "d"}},
      {"replacing at capacity never evicts",
       {{'p', "a", "2026-01-01"}, {'p', "b", "2026-01-02"}, {'p', "c", "2026-01-03"}, {'p', "b", "2026-01-00"}},
       {"a", "b", "c"}},
      {"a proper prefix sorts first; bytes compare unsigned",
       {{'p', "long", "2026-01-01T00"}, {'p', "short", "2026-01-01"}, {'p', "high", "\xff"}, {'p', "n", "2027"}},
       {"high", "long", "n"}},
      {"a deleted run makes room and leaves the order",
       {{'p', "a", "2026-01-01"}, {'p', "b", "2026-01-02"}, {'p', "c", "2026-01-03"}, {'d', "a", ""},
        {'p', "d", "2026-01-04"}, {'p', "e", "2026-01-05"}},
       {"c", "d", "e"}},
      {"a run stored again after its deletion counts as stored last",
       {{'p', "a", "2026-01-01"}, {'p', "b", "2026-01-01"}, {'p', "c", "2026-01-01"}, {'d', "a", ""},
        {'p', "a", "2026-01-01"}, {'p', "d", "2026-01-01"}},
       {"a", "c", "d"}},
  };
  for (const Case& c : cases) {
    RunRecordMap<Rec> map(3);
    for (const Op& op : c.ops) {
      if (op.kind == 'p') map.put(Rec{op.run_id, op.started_at});
      else map.erase(op.run_id);
    }
    EXPECT_EQ(ids(map), c.kept) << c.what;
    EXPECT_EQ(map.size(), c.kept.size()) << c.what;
  }
}

TEST(RunRecordMap, MergeAndUpdateWorkOnTheStoredRecord) {
  RunRecordMap<Rec> map(2);
  map.put(Rec{"a", "2026-01-01", 1});
  auto add_versions = [](Rec& stored, Rec&& fresh) {
    fresh.version += stored.version;
    stored = std::move(fresh);
  };
  map.put(Rec{"a", "2026-01-05", 10}, add_versions);
  EXPECT_TRUE(map.update("a", [](Rec& r) { r.version += 100; }));
  EXPECT_FALSE(map.update("missing", [](Rec&) { ADD_FAILURE() << "called for a missing run"; }));
  Rec found;
  ASSERT_TRUE(map.find_shared("a", [&](const Rec& r) { found = r; }));
  EXPECT_EQ(found.version, 111);
  EXPECT_EQ(found.started_at, "2026-01-05");
  EXPECT_FALSE(map.find_shared("missing", [](const Rec&) {}));

  // The merged start counts: "b" is now the oldest.
  map.put(Rec{"b", "2026-01-02"});
  map.put(Rec{"c", "2026-01-03"});
  EXPECT_EQ(ids(map), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(map.erase("a"));
  EXPECT_FALSE(map.erase("a"));
}

// Writers of new runs, replacements that move starts, and deletions race; afterwards every
// stored record is in the age index and nothing else is (the map drains in order).
TEST(RunRecordMap, ConcurrentWritersKeepTheIndexInStep) {
  constexpr int kThreads = 8, kPerThread = 2'000;
  RunRecordMap<Rec> map(500);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&map, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = fmt::format("r{}", (t * 7919 + i * 31) % 3'000);
        if (i % 5 == 0) {
          map.erase(id);
        } else {
          map.put(Rec{id, fmt::format("2026-{:05}", (i * 13 + t) % 4'000)});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::size_t stored = 0;
  map.for_each_shared([&](const Rec&) { ++stored; });
  EXPECT_EQ(map.size(), stored);
  EXPECT_LE(stored, 500u);  // the bound holds exactly, even for racing writers

  // New runs newer than all evict every old record, oldest first: a record missing from
  // the index would stay, a stale index entry would evict nothing.
  for (int i = 0; i < 600; ++i) map.put(Rec{fmt::format("new{}", i), fmt::format("9999-{:03}", i)});
  std::size_t old_left = 0;
  map.for_each_shared([&](const Rec& r) { old_left += r.started_at.starts_with("9999") ? 0 : 1; });
  EXPECT_EQ(old_left, 0u);
  EXPECT_EQ(map.size(), std::max<std::size_t>(stored, 500));
}

TEST(RunRecordMap, CapacityBoundsTheSizeExactly) {
  for (std::size_t capacity : {0u, 1u, 2u}) {
    RunRecordMap<Rec> map(capacity);
    for (int i = 0; i < 5; ++i) map.put(Rec{fmt::format("r{}", i), fmt::format("2026-0{}", i)});
    EXPECT_EQ(map.size(), capacity);
    std::vector<std::string> newest;
    for (std::size_t i = 5 - capacity; i < 5; ++i) newest.push_back(fmt::format("r{}", i));
    EXPECT_EQ(ids(map), newest) << "capacity " << capacity;
  }
}

}  // namespace
}  // namespace rudivir::stores::internal
