/*
 * Exercises a hash map split into shards, first from one thread and then from eight at once.
 * Lookups and walks hand stored entries to a callback, so the tests carry results out through
 * captured variables and compare them afterwards. Writers that must read and change a value do
 * both inside one exclusive callback.
 */
#include "core/sharded_map.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rudivir::core {
namespace {

TEST(ShardedMap, StringKeysAreFoundByViewWithoutCopies) {
  ShardedMap<std::string, int> map;
  map.insert_or_assign("alpha", 1);
  map.insert_or_assign("beta", 2);
  map.insert_or_assign("alpha", 3);
  map.insert_or_assign("", 4);

  const std::string text = "xalphax";
  // The view covers "alpha" in the middle of "xalphax" and has no terminator after it, so the
  // lookup must honour the view's length.
  const std::string_view alpha = std::string_view(text).substr(1, 5);
  int seen = 0;
  const std::string* stored_key = nullptr;
  EXPECT_TRUE(map.find_shared(alpha, [&](const std::string& key, int value) {
    // The address outlives the callback. Reading it later works here because no other thread runs
    // and the entry is erased only further down.
    stored_key = &key;
    seen = value;
  }));
  EXPECT_EQ(seen, 3);
  ASSERT_NE(stored_key, nullptr);
  EXPECT_EQ(*stored_key, "alpha");
  // The empty string is an ordinary key, stored above with the value 4.
  EXPECT_TRUE(map.contains(std::string_view()));
  EXPECT_FALSE(map.contains("alph"));
  EXPECT_FALSE(map.find_shared("gamma", [](const std::string&, int) { ADD_FAILURE(); }));
  EXPECT_EQ(map.size(), 3u);

  EXPECT_TRUE(map.erase(alpha));
  EXPECT_FALSE(map.erase(alpha));
  std::map<std::string, int> all;
  map.for_each_shared([&](const std::string& key, int value) { all.emplace(key, value); });
  EXPECT_EQ(all, (std::map<std::string, int>{{"", 4}, {"beta", 2}}));

  map.for_each_shard_exclusive([](auto& shard) { shard.clear(); });
  EXPECT_EQ(map.size(), 0u);
}

// Keys of another type bring their own hash; one that sends every key to the same shard
// and bucket still gives a correct map.
struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct ConstantHash {
  // With equal hashes, only operator== can tell keys apart: Point{7, 7} must miss although
  // Point{7, -7} is present.
  std::size_t operator()(const Point&) const noexcept { return 42; }
};

TEST(ShardedMap, OwnKeyTypesAndHashes) {
  ShardedMap<Point, std::string, ConstantHash, std::equal_to<>, 4> map;
  for (int i = 0; i < 50; ++i) map.insert_or_assign(Point{i, -i}, std::to_string(i));
  EXPECT_EQ(map.size(), 50u);
  std::string found;
  EXPECT_TRUE(map.find_shared(Point{7, -7}, [&](const Point&, const std::string& v) { found = v; }));
  EXPECT_EQ(found, "7");
  EXPECT_FALSE(map.contains(Point{7, 7}));
}

// Read-modify-write under the shard's write lock loses no update among racing threads.
TEST(ShardedMap, ExclusiveShardAccessSerialisesWriters) {
  constexpr int kThreads = 8, kPerThread = 5'000, kKeys = 64;
  ShardedMap<std::string, std::uint64_t> map;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&map, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Offsetting by t starts the threads on different keys; 5,000 rounds still take each
        // thread through all 64.
        const std::string key = fmt::format("k{}", (i + t) % kKeys);
        map.with_shard_exclusive(key, [&](auto& shard) { ++shard[key]; });
        map.find_shared(key, [](const std::string&, std::uint64_t) {});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::uint64_t total = 0;
  map.for_each_shared([&](const std::string&, std::uint64_t n) { total += n; });
  EXPECT_EQ(map.size(), std::size_t{kKeys});
  // 8 threads times 5,000 increments make 40,000; a lost update would leave the sum lower.
  EXPECT_EQ(total, std::uint64_t{kThreads} * kPerThread);
}

}  // namespace
}  // namespace rudivir::core
