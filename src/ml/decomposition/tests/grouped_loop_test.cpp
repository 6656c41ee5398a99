#include "ml/decomposition/internal/grouped_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <cstddef>
#include <vector>

#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

using decomposition_internal::for_each_grouped;
using decomposition_internal::for_each_round;
using decomposition_internal::group_count;
using decomposition_internal::kGroupWork;
using decomposition_internal::kWarmGroupWork;

TEST(GroupedLoopTest, GroupsFollowTheWork) {
  struct Case {
    std::size_t n;
    double work;
    std::size_t groups;
  };
  for (const Case& c : {Case{0, kGroupWork, 0}, Case{7, 0.0, 1}, Case{7, kGroupWork / 7, 1},
                        Case{4, kGroupWork / 2, 2}, Case{8, kGroupWork * 0.7, 5}, Case{8, kGroupWork * 3, 8},
                        Case{3, -1.0, 1}}) {
    EXPECT_EQ(group_count(c.n, c.work), c.groups) << c.n << " items of " << c.work;
  }
  // A smaller group size gives more groups of the same items, still at most one each.
  EXPECT_EQ(group_count(8, kGroupWork / 16, kWarmGroupWork), 4u);
  EXPECT_EQ(group_count(8, kGroupWork, kWarmGroupWork), 8u);
  EXPECT_EQ(group_count(8, kWarmGroupWork / 8, kWarmGroupWork), 1u);
}

TEST(GroupedLoopTest, EveryItemRunsOnceAndEachGroupInOrder) {
  for (std::size_t threads : {1u, 8u}) {
    for (const double work : {1.0, kGroupWork / 3, kGroupWork * 2}) {
      constexpr std::size_t kItems = 37;
      std::vector<std::atomic<int>> seen(kItems);
      // Within a group the items run in index order on one thread: item i sees
      // i − 1 done whenever both are in the same group.
      std::vector<int> after_previous(kItems, 0);
      parallel::run_with_threads(threads, [&] {
        for_each_grouped(kItems, work, [&](std::size_t i) {
          after_previous[i] = i > 0 ? seen[i - 1].load() : 1;
          seen[i].fetch_add(1);
        });
      });
      const std::size_t groups = group_count(kItems, work);
      for (std::size_t i = 0; i < kItems; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
      for (std::size_t g = 0; g < groups; ++g)
        for (std::size_t i = kItems * g / groups + 1; i < kItems * (g + 1) / groups; ++i)
          EXPECT_EQ(after_previous[i], 1) << "item " << i << " of group " << g;
    }
  }
}

TEST(GroupedLoopTest, RoundsRunEveryItemOnceBeforeTheStepBetween) {
  // Each round's items read what the step before wrote and write their own
  // slots; the step sees every item of its round done, on one thread at a time.
  for (std::size_t threads : {1u, 3u, 8u}) {
    for (std::size_t participants : {1u, 2u, 4u, 16u}) {
      constexpr std::size_t kItems = 9, kRounds = 300;
      std::vector<std::atomic<int>> runs(kItems);
      std::vector<std::size_t> seen(kItems, 0);
      std::size_t round = 0, steps = 0, wrong = 0;
      parallel::run_with_threads(threads, [&] {
        for_each_round(
            participants, kItems,
            [&](std::size_t i) {
              seen[i] = round;
              runs[i].fetch_add(1);
            },
            [&] {
              ++steps;
              for (std::size_t i = 0; i < kItems; ++i)
                if (seen[i] != round || runs[i].load() != static_cast<int>(round + 1)) ++wrong;
              return ++round < kRounds;
            });
      });
      EXPECT_EQ(steps, kRounds) << threads << " threads, " << participants << " participants";
      EXPECT_EQ(wrong, 0u) << threads << " threads, " << participants << " participants";
    }
  }
}

TEST(GroupedLoopTest, RoundsPassOnAnItemsException) {
  std::size_t steps = 0;
  parallel::run_with_threads(8, [&] {
    EXPECT_THROW(for_each_round(
                     4, 6,
                     [&](std::size_t i) {
                       if (steps == 2 && i == 3) throw std::runtime_error("item");
                     },
                     [&] { return ++steps < 10; }),
                 std::runtime_error);
  });
  EXPECT_EQ(steps, 2u);
}

}  // namespace
}  // namespace rudivir::ml
