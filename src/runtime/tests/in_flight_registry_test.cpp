/*
 * Exercises the registry of running workflow runs, which is keyed by run id and stamps an entry
 * with an attempt number. One test walks a fixed pair of ids through insert, lookup and removal on
 * a single thread. The other lets six threads put in and take out their own entries while a reader
 * lists and looks up ids. In both, an entry goes in under an InFlightKey, is found by plain text,
 * and leaves when key and attempt both match.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/internal/run_state.h"

namespace rudivir::runtime::internal {
namespace {

// Gives each entry its own token and zeroed state byte, so the attempt is what the tests tell
// entries apart by.
InFlightRun entry(std::uint64_t attempt) {
  return InFlightRun{core::async::CancellationToken(), std::make_shared<std::atomic<std::uint8_t>>(0), attempt};
}

TEST(InFlightRegistryTest, EntriesAreFoundByAnyTextOfTheirIdAndRemovedOnlyByTheirAttempt) {
  InFlightRegistry registry;
  const std::string first = "6f1c2a9e-0000-4000-8000-000000000001";
  const std::string second = "6f1c2a9e-0000-4000-8000-000000000002";
  ASSERT_TRUE(registry.insert(InFlightKey::of(first), entry(1)));
  ASSERT_TRUE(registry.insert(InFlightKey::of(second), entry(2)));
  // The same id from another buffer is the same entry: refused, and the first one kept.
  const std::string again = first;
  EXPECT_FALSE(registry.insert(InFlightKey::of(again), entry(3)));
  ASSERT_TRUE(registry.find(std::string_view(again)).has_value());
  EXPECT_EQ(registry.find(again)->attempt, 1u);
  EXPECT_FALSE(registry.find("6f1c2a9e-0000-4000-8000-000000000003").has_value());
  EXPECT_EQ(registry.size(), 2u);
  std::vector<std::string> ids = registry.run_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{first, second}));

  // A later attempt under the id leaves the entry alone; its own attempt removes it.
  registry.remove(InFlightKey::of(again), 3);
  EXPECT_TRUE(registry.find(first).has_value());
  registry.remove(InFlightKey::of(again), 1);
  EXPECT_FALSE(registry.find(first).has_value());
  EXPECT_EQ(registry.snapshot().size(), 1u);
  registry.remove(InFlightKey::of(second), 2);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(InFlightRegistryTest, ConcurrentRunsEnterAndLeaveWhileOthersLookThemUp) {
  InFlightRegistry registry;
  constexpr int kThreads = 6;
  constexpr int kRuns = 400;
  std::atomic<bool> done{false};
  std::atomic<int> found{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (const std::string& id : registry.run_ids()) {
        // A run may remove its entry between the listing and this lookup, so a miss is normal
        // here.
        if (registry.find(id)) found.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> runs;
  for (int t = 0; t < kThreads; ++t) {
    runs.emplace_back([&registry, t] {
      for (int i = 0; i < kRuns; ++i) {
        // Thread and run number make the id unique, such as "run-2-17", so no insert may be
        // refused.
        const std::string id = "run-" + std::to_string(t) + "-" + std::to_string(i);
        const InFlightKey key = InFlightKey::of(id);
        const std::uint64_t attempt = InFlightRegistry::next_attempt();
        ASSERT_TRUE(registry.insert(key, entry(attempt)));
        ASSERT_EQ(registry.find(id)->attempt, attempt);
        registry.remove(key, attempt);
      }
    });
  }
  for (std::thread& run : runs) run.join();
  // The reader is stopped after the writers are joined, so it overlaps their whole work, and it is
  // joined before the final checks.
  done.store(true);
  reader.join();
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_TRUE(registry.run_ids().empty());
}

}  // namespace
}  // namespace rudivir::runtime::internal
