#include "ml/selection/kfold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace rudivir::ml {
namespace {

using Idx = std::vector<std::size_t>;

Idx range(std::size_t a, std::size_t b) {
  Idx out(b - a);
  std::iota(out.begin(), out.end(), a);
  return out;
}

Idx concat(Idx a, const Idx& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(KFold, ConsecutiveRunsFirstFoldsLonger) {
  const auto folds = KFold(3).split(10);
  ASSERT_TRUE(folds);
  ASSERT_EQ(folds->size(), 3u);
  EXPECT_EQ((*folds)[0].test, range(0, 4));
  EXPECT_EQ((*folds)[1].test, range(4, 7));
  EXPECT_EQ((*folds)[2].test, range(7, 10));
  EXPECT_EQ((*folds)[1].train, concat(range(0, 4), range(7, 10)));
}

TEST(KFold, Refusals) {
  EXPECT_EQ(KFold(5).split(4).error().to_string(), "invalid input: n_splits (5) > n_samples (4)");
  EXPECT_EQ(KFold(1).split(4).error().to_string(), "invalid input: n_splits must be >= 2, got 1");
  EXPECT_EQ(KFold(2).split(0).error().to_string(), "invalid input: n_splits (2) > n_samples (0)");
}

TEST(KFold, ShuffleIsSeededPerCall) {
  const KFold seeded(4, true, 42);
  const auto a = seeded.split(50);
  const auto b = seeded.split(50);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *KFold(4).split(50));
  // Every index is tested exactly once.
  Idx all;
  for (const Fold& f : *a) {
    all.insert(all.end(), f.test.begin(), f.test.end());
    EXPECT_EQ(f.train.size() + f.test.size(), 50u);
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, range(0, 50));
  // Without a seed two calls differ (a 50! permutation repeating is not a concern).
  const KFold unseeded(4, true);
  EXPECT_NE(*unseeded.split(50), *unseeded.split(50));
  // The seed is not used without shuffling.
  EXPECT_EQ(*KFold(4, false, 42).split(50), *KFold(4).split(50));
}

TEST(StratifiedKFold, ClassesByTruncationRunsPerClass) {
  StratifiedKFold cv;
  cv.n_splits = 2;
  // Keys: 0.0 -> 0, 0.7 -> 0, 1.2 -> 1, 1.9 -> 1, -0.5 -> 0, 1.0 -> 1.
  const std::vector<double> y{0.0, 0.7, 1.2, 1.9, -0.5, 1.0};
  const auto folds = cv.split(y);
  ASSERT_TRUE(folds);
  EXPECT_EQ((*folds)[0].test, (Idx{0, 1, 2, 3}));
  EXPECT_EQ((*folds)[0].train, (Idx{4, 5}));
  EXPECT_EQ((*folds)[1].test, (Idx{4, 5}));
  EXPECT_EQ((*folds)[1].train, (Idx{0, 1, 2, 3}));
}

TEST(StratifiedKFold, RefusalsAndSeededShuffle) {
  StratifiedKFold cv;
  cv.n_splits = 3;
  EXPECT_EQ(cv.split(std::vector<double>{0, 0, 0, 1, 1}).error().to_string(),
            "invalid input: n_splits (3) > smallest class size (2)");
  cv.n_splits = 1;
  EXPECT_EQ(cv.split(std::vector<double>{0, 1}).error().to_string(), "invalid input: n_splits must be >= 2, got 1");
  cv.n_splits = 3;
  cv.shuffle = true;
  cv.random_state = 7;
  std::vector<double> y(30);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<double>(i % 3);
  const auto a = cv.split(y);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *cv.split(y));
  // Each class of ten is cut 4, 3, 3.
  const std::size_t sizes[] = {12, 9, 9};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ((*a)[k].test.size(), sizes[k]);
    EXPECT_TRUE(std::is_sorted((*a)[k].train.begin(), (*a)[k].train.end()));
  }
}

TEST(StratifiedKFold, SaturatedKeysAndWideLabelRanges) {
  // -inf and -1e300 saturate to the lowest key, +inf and 1e300 to the highest,
  // NaN and 0.5 are class 0: three classes of two, in ascending key order.
  StratifiedKFold cv;
  cv.n_splits = 2;
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> extremes{-inf, inf, std::nan(""), -1e300, 1e300, 0.5};
  const auto folds = cv.tests(extremes);
  ASSERT_TRUE(folds);
  EXPECT_EQ((*folds)[0], (Idx{0, 2, 1}));
  EXPECT_EQ((*folds)[1], (Idx{3, 5, 4}));
  // Labels over a narrow range and the same labels spread over a very wide one
  // (numbered by value in one case, by hashing in the other) give the same folds,
  // shuffled or not.
  std::vector<double> narrow(500);
  std::vector<double> wide(500);
  for (std::size_t i = 0; i < narrow.size(); ++i) {
    narrow[i] = static_cast<double>((i * 7919) % 11) - 5.0;
    wide[i] = narrow[i] * 0x1p50;
  }
  for (const bool shuffle : {false, true}) {
    cv.n_splits = 4;
    cv.shuffle = shuffle;
    cv.random_state = 3;
    EXPECT_EQ(*cv.split(narrow), *cv.split(wide)) << shuffle;
  }
}

TEST(GroupKFold, GreedyLargestFirst) {
  // Group sizes: 7 -> 5 samples, 3 -> 3, 4 -> 3, 9 -> 1.
  const std::vector<std::int64_t> groups{7, 3, 7, 4, 7, 3, 9, 4, 7, 3, 4, 7};
  GroupKFold cv;
  cv.n_splits = 2;
  const auto folds = cv.split(groups.size(), groups);
  ASSERT_TRUE(folds);
  // Fold 0: group 7 (5) then group 9 (1); fold 1: groups 3 and 4 (3 + 3).
  EXPECT_EQ((*folds)[0].test, (Idx{0, 2, 4, 6, 8, 11}));
  EXPECT_EQ((*folds)[1].test, (Idx{1, 3, 5, 7, 9, 10}));
  EXPECT_EQ((*folds)[0].train, (*folds)[1].test);
}

TEST(GroupKFold, EqualSizesGoInAscendingLabelOrder) {
  // Labels first seen out of order: the tie between 9 and 2 (and -4 and 6) is
  // broken by the smaller label, not by the order of appearance.
  struct Case {
    std::vector<std::int64_t> groups;
    std::size_t n_splits;
    std::vector<Idx> tests;
  };
  const Case cases[] = {
      {{9, 9, 2, 2, 5}, 2, {{2, 3, 4}, {0, 1}}},
      {{6, 6, -4, -4, 6, -4, 1}, 2, {{2, 3, 5, 6}, {0, 1, 4}}},
      {{3, 1, 2}, 3, {{1}, {2}, {0}}},
  };
  for (const Case& c : cases) {
    GroupKFold cv;
    cv.n_splits = c.n_splits;
    const auto folds = cv.split(c.groups.size(), c.groups);
    ASSERT_TRUE(folds);
    ASSERT_EQ(folds->size(), c.tests.size());
    for (std::size_t k = 0; k < c.tests.size(); ++k) EXPECT_EQ((*folds)[k].test, c.tests[k]) << k;
  }
}

TEST(GroupKFold, WideLabelRangesGroupAsNarrowOnes) {
  // The same grouping under labels 0..39 and under an order-keeping spread to
  // the ends of the int64 range: the same folds.
  std::vector<std::int64_t> narrow(400);
  std::vector<std::int64_t> wide(400);
  for (std::size_t i = 0; i < narrow.size(); ++i) {
    narrow[i] = static_cast<std::int64_t>((i * i + 3 * i) % 40);
    wide[i] = narrow[i] == 0    ? std::numeric_limits<std::int64_t>::min()
              : narrow[i] == 39 ? std::numeric_limits<std::int64_t>::max()
                                : (narrow[i] - 20) * (std::int64_t{1} << 50);
  }
  GroupKFold cv;
  cv.n_splits = 3;
  const auto a = cv.split(narrow.size(), narrow);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *cv.split(wide.size(), wide));
  // Every sample tested once, every group within one fold.
  std::vector<int> fold_of_group(40, -1);
  for (std::size_t k = 0; k < a->size(); ++k) {
    for (std::size_t i : (*a)[k].test) {
      int& f = fold_of_group[static_cast<std::size_t>(narrow[i])];
      EXPECT_TRUE(f == -1 || f == static_cast<int>(k)) << i;
      f = static_cast<int>(k);
    }
  }
}

TEST(GroupKFold, Refusals) {
  GroupKFold cv;
  cv.n_splits = 3;
  const std::vector<std::int64_t> four{1, 1, 2, 2};
  EXPECT_EQ(cv.split(5, four).error().to_string(),
            "invalid input: n_samples != groups.len() (n_samples: 5, groups.len(): 4)");
  EXPECT_EQ(cv.split(4, four).error().to_string(), "invalid input: n_splits (3) > n_unique_groups (2)");
  cv.n_splits = 1;
  EXPECT_EQ(cv.split(4, four).error().to_string(), "invalid input: n_splits must be >= 2, got 1");
}

TEST(TimeSeriesSplit, WindowsGapAndMaxTrain) {
  struct Case {
    const char* name;
    std::size_t n;
    std::size_t k;
    std::optional<std::size_t> max_train;
    std::optional<std::size_t> test_size;
    std::size_t gap;
    std::vector<std::pair<Idx, Idx>> folds;
  };
  const Case cases[] = {
      {"default", 10, 3, {}, {}, 0,
       {{range(0, 4), range(4, 6)}, {range(0, 6), range(6, 8)}, {range(0, 8), range(8, 10)}}},
      {"max_train", 10, 3, 3, {}, 0,
       {{range(1, 4), range(4, 6)}, {range(3, 6), range(6, 8)}, {range(5, 8), range(8, 10)}}},
      {"gap", 10, 3, {}, {}, 5, {{range(0, 4), range(4, 6)}, {range(0, 1), range(6, 8)}, {range(0, 3), range(8, 10)}}},
      {"test_size", 10, 5, {}, 3, 0, {{range(0, 1), range(1, 4)}, {range(0, 4), range(4, 7)}, {range(0, 7), range(7, 10)}}},
      {"no_window_fits", 4, 2, {}, 5, 0, {}},
  };
  for (const Case& c : cases) {
    TimeSeriesSplit cv;
    cv.n_splits = c.k;
    cv.max_train_size = c.max_train;
    cv.test_size = c.test_size;
    cv.gap = c.gap;
    const auto folds = cv.split(c.n);
    ASSERT_TRUE(folds) << c.name;
    ASSERT_EQ(folds->size(), c.folds.size()) << c.name;
    for (std::size_t i = 0; i < c.folds.size(); ++i) {
      EXPECT_EQ((*folds)[i].train, c.folds[i].first) << c.name << " fold " << i;
      EXPECT_EQ((*folds)[i].test, c.folds[i].second) << c.name << " fold " << i;
    }
  }
}

TEST(TimeSeriesSplit, Refusals) {
  TimeSeriesSplit cv;
  cv.n_splits = 0;
  EXPECT_EQ(cv.split(10).error().to_string(), "invalid input: n_splits must be >= 1, got 0");
  cv.n_splits = 5;
  EXPECT_EQ(cv.split(3).error().to_string(), "invalid input: test_size must be >= 1");
  // A huge window count leaves out the windows that cannot fit, without
  // wrapping around or visiting each of them.
  cv.n_splits = static_cast<std::size_t>(-1) / 2;
  cv.test_size = 4;
  const auto folds = cv.split(10);
  ASSERT_TRUE(folds);
  ASSERT_EQ(folds->size(), 2u);
  EXPECT_EQ((*folds)[1].train, range(0, 6));
  EXPECT_EQ((*folds)[1].test, range(6, 10));
}

}  // namespace
}  // namespace rudivir::ml
