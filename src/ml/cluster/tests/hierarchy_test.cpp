/*
 * Checks four clusterers that share no code path here: Birch, Ward agglomeration, affinity
 * propagation and mean shift. Tiny one-column inputs with results worked out by hand fix
 * tie-breaking, label numbering, inclusive limits and the outcome for empty data. Larger inputs
 * are fitted under different thread counts, where merges, labels and centres must be exactly
 * equal. The refusal tests fix the error texts, and the closing test covers row counts whose
 * square matrix cannot be sized.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "ml/cluster/affinity_propagation.h"
#include "ml/cluster/agglomerative.h"
#include "ml/cluster/birch.h"
#include "ml/cluster/mean_shift.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

// Turns a list into a matrix of one column, which keeps distances and means easy to check by hand.
Matrix column(const std::vector<double>& values) {
  return Matrix(values.size(), 1, MatrixStorage(values.begin(), values.end()));
}

using Labels = std::vector<std::uint64_t>;

// For 0 and 1 the joint centre is 0.5 and both rows lie 0.5 from it, so a threshold of 0.5 absorbs
// the second row and 0.49 does not. With a branching factor of 2 the third row forces a split,
// after which the centres come out as 0, 10, 20 and the labels follow that order instead of
// arrival. Asking for 5 clusters leaves the three found alone; asking for 1 merges them at their
// mean, 10.
TEST(BirchTest, AbsorbsSplitsAndMerges) {
  struct Case {
    std::vector<double> x;
    double threshold;
    std::uint64_t branching;
    std::optional<std::uint64_t> n_clusters;
    Labels labels;
    std::vector<double> centres;
  } cases[] = {
      {{5}, 0.5, 50, std::nullopt, {0}, {5}},
      {{3, 3}, 0.5, 50, std::nullopt, {0, 0}, {3}},
      {{0, 1}, 0.5, 50, std::nullopt, {0, 0}, {0.5}},
      {{0, 1}, 0.49, 50, std::nullopt, {0, 1}, {0, 1}},
      {{0, 20, 10}, 0.5, 50, std::nullopt, {0, 1, 2}, {0, 20, 10}},
      {{0, 20, 10}, 0.5, 2, std::nullopt, {0, 2, 1}, {0, 10, 20}},
      {{0, 20, 10}, 0.5, 50, 5, {0, 1, 2}, {0, 20, 10}},
      {{0, 20, 10}, 0.5, 50, 1, {0, 0, 0}, {10}},
  };
  for (const auto& c : cases) {
    const FittedBirch f = *Birch{c.threshold, c.branching, c.n_clusters}.fit(column(c.x).view());
    EXPECT_EQ(f.labels, c.labels);
    // One column makes the raw storage the plain list of centres, so their order is tested along
    // with their values.
    EXPECT_EQ(f.centres.data, c.centres);
    EXPECT_EQ(f.k, c.centres.size());
  }
  const FittedBirch empty = *Birch{}.fit(Matrix(0, 2).view());
  EXPECT_EQ(empty.k, 0u);
  // A model without centres still accepts rows and answers -1 for each.
  EXPECT_EQ(*empty.predict(Matrix(2, 2).view()), (std::vector<double>{-1, -1}));
}

TEST(BirchTest, RefusesSettingsAndOtherWidths) {
  const Matrix x = column({0, 1});
  // An `n_clusters` of 0 is refused while an absent one is valid, so the two must not be treated
  // alike. NaN has to fail the threshold check too.
  struct Case {
    Birch config;
    const char* text;
  } cases[] = {
      {{0.0, 50, std::nullopt}, "invalid parameter `threshold`: must be > 0"},
      {{-1.0, 50, std::nullopt}, "invalid parameter `threshold`: must be > 0"},
      {{std::nan(""), 50, std::nullopt}, "invalid parameter `threshold`: must be > 0"},
      {{0.5, 1, std::nullopt}, "invalid parameter `branching_factor`: must be >= 2"},
      {{0.5, 50, 0}, "invalid parameter `n_clusters`: must be >= 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.config.fit(x.view()).error().to_string(), c.text);
  const FittedBirch f = *Birch{}.fit(Matrix(2, 2, MatrixStorage{0, 0, 5, 5}).view());
  // The default threshold of 0.5 keeps the two rows apart, and (4, 4) is nearer to (5, 5), the
  // centre numbered 1.
  EXPECT_EQ(*f.predict(Matrix(1, 2, MatrixStorage{4, 4}).view()), (std::vector<double>{1}));
  EXPECT_EQ(f.predict(Matrix(1, 3).view()).error().to_string(),
            "dimension mismatch: expected 2 features, got 3 features");
}

// A merge lists its two members, their distance and the joint size. For single rows the Ward
// distance is the plain one, so 0 and 1 merge at 1.0. In the second case both pairs are 1.0 apart
// and the one scanned first goes first. The labels match an order in which a merged cluster moves
// behind the untouched ones: in the first case row 2 gets 0 and the pair gets 1. Asking for as
// many clusters as rows leaves no merges.
TEST(AgglomerativeTest, WardMergesInScanOrder) {
  struct Case {
    std::vector<double> x;
    std::uint64_t k;
    Labels labels;
    std::vector<WardMerge> merges;
  } cases[] = {
      {{0, 1, 10}, 2, {1, 1, 0}, {{0, 1, 1.0, 2}}},
      {{0, 1, 10, 11}, 2, {0, 0, 1, 1}, {{0, 1, 1.0, 2}, {2, 3, 1.0, 2}}},
      {{0, 1, 10}, 3, {0, 1, 2}, {}},
      {{4, 0, 4}, 2, {1, 0, 1}, {{0, 2, 0.0, 2}}},
  };
  for (const auto& c : cases) {
    const FittedAgglomerativeClustering f = *AgglomerativeClustering{c.k}.fit(column(c.x).view());
    EXPECT_EQ(f.labels, c.labels);
    EXPECT_EQ(f.merges, c.merges);
  }
  const FittedAgglomerativeClustering all = *AgglomerativeClustering{1}.fit(column({0, 3, 1, 7, 2}).view());
  EXPECT_EQ(all.labels, Labels(5, 0));
  // Going from five rows to one cluster takes four merges, and the last one must contain every
  // row.
  ASSERT_EQ(all.merges.size(), 4u);
  EXPECT_EQ(all.merges.back().size, 5u);
  // Ward distance of {0,1,2,3} and {7}: sqrt(2·4·1/5)·|1.5 - 7|.
  EXPECT_NEAR(all.merges.back().distance, std::sqrt(8.0 / 5.0) * 5.5, 1e-12);
  // With no rows the permitted range is empty, so any cluster count is refused, unlike Birch,
  // which fits empty data.
  EXPECT_EQ(AgglomerativeClustering{}.fit(Matrix(0, 1).view()).error().to_string(),
            "invalid parameter `n_clusters`: must be in [1, 0], got 2");
  // No columns: every distance is 0, so the first two active positions merge.
  const FittedAgglomerativeClustering flat = *AgglomerativeClustering{2}.fit(Matrix(4, 0).view());
  EXPECT_EQ(flat.merges[0], (WardMerge{0, 1, 0.0, 2}));
  // The pair 0 and 1 now stands behind the others, which leaves 2 and 3 as the first two positions
  // at distance 0.
  EXPECT_EQ(flat.merges[1], (WardMerge{2, 3, 0.0, 2}));
}

TEST(AgglomerativeTest, SameMergesAtOneAndEightThreads) {
  // Long enough for the rows to be updated by a team at first, whose shares
  // split differently with each count: normal rows, a tied integer grid and
  // duplicated rows, where the closest pair and the slots that look again lie
  // in any share.
  constexpr std::size_t kRows = 2100;
  std::vector<Matrix> inputs;
  {
    Matrix x(kRows, 3);
    ChaChaRng rng = seeded_rng(21);
    for (double& v : x.data) v = standard_normal(rng);
    inputs.push_back(std::move(x));
  }
  {
    Matrix x(kRows, 2);
    for (std::size_t i = 0; i < kRows; ++i) {
      // A grid 40 wide gives nearly every row several neighbours at distance exactly 1, so the
      // pair chosen has to follow from position and not from which thread finishes first.
      x(i, 0) = static_cast<double>(i % 40);
      x(i, 1) = static_cast<double>(i / 40);
    }
    inputs.push_back(std::move(x));
  }
  {
    Matrix x(kRows, 2);
    ChaChaRng rng = seeded_rng(5);
    for (std::size_t i = 0; i < kRows; i += 3)
      for (std::size_t c = 0; c < 2; ++c) {
        // Rounding to whole numbers lets separate triples coincide as well, adding zero distances
        // beyond those inside a triple.
        const double v = std::round(standard_normal(rng) * 4);
        for (std::size_t d = i; d < std::min(kRows, i + 3); ++d) x(d, c) = v;
      }
    inputs.push_back(std::move(x));
  }
  for (const Matrix& x : inputs) {
    FittedAgglomerativeClustering one;
    // The run with one thread is the reference; the merge list is compared as well as the labels,
    // because different merge orders can end in the same labels.
    parallel::run_with_threads(1, [&] { one = *AgglomerativeClustering{5}.fit(x.view()); });
    for (std::size_t threads : {2, 3, 8}) {
      FittedAgglomerativeClustering many;
      parallel::run_with_threads(threads, [&] { many = *AgglomerativeClustering{5}.fit(x.view()); });
      EXPECT_EQ(one.merges, many.merges) << threads << " threads";
      EXPECT_EQ(one.labels, many.labels) << threads << " threads";
    }
  }
}

TEST(AffinityPropagationTest, EdgeCases) {
  // Two rows are symmetric, so neither becomes an exemplar. An unchanged empty set counts as
  // stable too: the run ends after the default `convergence_iter` of 15, well short of the 200
  // allowed, with -1 for noise.
  const FittedAffinityPropagation pair = *AffinityPropagation{}.fit(column({0, 1}).view());
  EXPECT_EQ(pair.labels, (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(pair.k, 0u);
  EXPECT_EQ(pair.n_iter, 15u);
  EXPECT_EQ(*pair.predict(column({3}).view()), (std::vector<double>{-1}));
  const FittedAffinityPropagation one = *AffinityPropagation{}.fit(column({4}).view());
  EXPECT_EQ(one.labels, (std::vector<std::int64_t>{0}));
  // A lone row is its own exemplar without a single iteration.
  EXPECT_EQ(one.n_iter, 0u);
  EXPECT_EQ(AffinityPropagation{}.fit(Matrix(0, 3).view())->k, 0u);
  AffinityPropagation once;
  once.max_iter = 1;
  EXPECT_EQ(once.fit(column({0, 1, 5}).view())->n_iter, 1u);

  const Matrix groups = column({0, 0.5, 1, 20, 20.5, 21});
  const FittedAffinityPropagation g = *AffinityPropagation{}.fit(groups.view());
  // The middle row of each group, 0.5 and 20.5, represents it. Labels are positions in this list
  // and not row numbers, so 19 is predicted as 1.
  EXPECT_EQ(g.exemplar_indices, (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(g.labels, (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(*g.predict(column({19}).view()), (std::vector<double>{1}));
  AffinityPropagation generous;
  // Similarities are negative squared distances and cannot exceed 0. A preference of 0 therefore
  // makes each row at least as fond of itself as of any other, and more than two exemplars remain.
  generous.preference = 0.0;
  EXPECT_GT(generous.fit(groups.view())->k, 2u);
}

TEST(AffinityPropagationTest, EveryExemplarLeadsItsOwnCluster) {
  // Three groups of 20 rows; an exemplar's own similarity is the preference,
  // which a near exemplar of another group can beat.
  const double centres[3][2] = {{0, 0}, {5, 0}, {10, 0}};
  for (std::uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    Matrix x(60, 2);
    ChaChaRng rng = seeded_rng(seed);
    for (std::size_t i = 0; i < 60; ++i)
      for (std::size_t c = 0; c < 2; ++c) x(i, c) = centres[i / 20][c] + 0.3 * standard_normal(rng);
    const FittedAffinityPropagation f = *AffinityPropagation{}.fit(x.view());
    ASSERT_GT(f.k, 0u) << seed;
    for (std::size_t e = 0; e < f.k; ++e)
      EXPECT_EQ(f.labels[f.exemplar_indices[e]], static_cast<std::int64_t>(e)) << "seed " << seed << " exemplar " << e;
    // The other rows join their most similar exemplar, and no group is split.
    for (std::size_t i = 0; i < 60; ++i) {
      // Exemplars were checked above and keep their own label even where another one would score
      // better.
      if (std::find(f.exemplar_indices.begin(), f.exemplar_indices.end(), i) != f.exemplar_indices.end()) continue;
      // The pointer relies on the columns of a row lying next to each other, so `row[1]` is `x(i,
      // 1)`.
      const double* row = &x(i, 0);
      const auto d = [&](std::uint64_t e) {
        return (row[0] - x(e, 0)) * (row[0] - x(e, 0)) + (row[1] - x(e, 1)) * (row[1] - x(e, 1));
      };
      // The first of equally near exemplars wins, and its offset in the list is the label
      // expected.
      const auto nearest = std::min_element(f.exemplar_indices.begin(), f.exemplar_indices.end(),
                                             [&](std::uint64_t a, std::uint64_t b) { return d(a) < d(b); });
      EXPECT_EQ(f.labels[i], nearest - f.exemplar_indices.begin()) << "seed " << seed << " row " << i;
    }
    // With more than three exemplars a group may rightly be divided, so whole groups are required
    // only at exactly three. The index `i / 20 * 20` is the first row of the group, 20 for row 37.
    if (f.k == 3) {
      for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(f.labels[i], f.labels[i / 20 * 20]) << "seed " << seed;
    }
  }
}

// Damping of 0.5 is allowed but 1.0 is not, since full damping would keep the old messages and
// never take in new ones. An absent preference is fine, a NaN one is refused.
TEST(AffinityPropagationTest, RefusesSettings) {
  const Matrix x = column({0, 1});
  struct Case {
    AffinityPropagation config;
    const char* text;
  } cases[] = {
      {{1.0, 200, 15, std::nullopt}, "invalid parameter `damping`: must be in [0.5, 1.0)"},
      {{0.49, 200, 15, std::nullopt}, "invalid parameter `damping`: must be in [0.5, 1.0)"},
      {{std::nan(""), 200, 15, std::nullopt}, "invalid parameter `damping`: must be in [0.5, 1.0)"},
      {{0.5, 0, 15, std::nullopt}, "invalid parameter `max_iter`: must be >= 1"},
      {{0.5, 200, 15, std::nan("")}, "invalid parameter `preference`: must not be NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.config.fit(x.view()).error().to_string(), c.text);
}

TEST(MeanShiftTest, EstimatedBandwidthModesAndMerging) {
  // At bandwidth 1.0 the rows 0 and 1 just reach each other, because the limit is inclusive. The
  // first iteration moves both to 0.5 and the second finds nothing left to move, hence `n_iter` 2.
  const FittedMeanShift three = *MeanShift{}.fit(column({0, 1, 10}).view());
  EXPECT_EQ(three.labels, (Labels{0, 0, 1}));
  EXPECT_EQ(three.centres.data, (std::vector<double>{0.5, 10}));
  EXPECT_EQ(three.bandwidth, 1.0);
  EXPECT_EQ(three.n_iter, 2u);
  const FittedMeanShift two = *MeanShift{}.fit(column({0, 4}).view());
  EXPECT_EQ(two.labels, (Labels{0, 0}));
  EXPECT_EQ(two.centres.data, (std::vector<double>{2}));
  EXPECT_EQ(two.n_iter, 2u);
  const FittedMeanShift one = *MeanShift{}.fit(column({7}).view());
  // A single row has no pair to estimate from, and the bandwidth falls back to 1.0.
  EXPECT_EQ(one.bandwidth, 1.0);
  EXPECT_EQ(one.labels, (Labels{0}));
  // An estimated bandwidth of 0: no merge can happen, every sample is its own cluster.
  EXPECT_EQ(MeanShift{}.fit(column({1, 1, 1, 1}).view())->k, 4u);
  // Without iterations, modes are the samples; 0 and 1 at exactly h/2 stay apart.
  const FittedMeanShift still = *MeanShift{2.0, 0}.fit(column({0, 1, 0.5}).view());
  // The limit h/2 is 1 here and must be undercut to merge. The row at 0.5 is equally far from both
  // centres and takes the first.
  EXPECT_EQ(still.labels, (Labels{0, 1, 0}));
  EXPECT_EQ(still.n_iter, 0u);
  EXPECT_EQ(*three.predict(column({9}).view()), (std::vector<double>{1}));
  EXPECT_EQ(three.predict(Matrix(1, 2).view()).error().to_string(),
            "dimension mismatch: expected 1 features, got 2 features");
}

TEST(MeanShiftTest, SameModesAtOneAndEightThreads) {
  Matrix x(120, 2);
  ChaChaRng rng = seeded_rng(12);
  for (std::size_t i = 0; i < x.rows; ++i) {
    x(i, 0) = static_cast<double>(i % 3) * 6.0 + standard_normal(rng);
    x(i, 1) = standard_normal(rng);
  }
  FittedMeanShift one, eight;
  parallel::run_with_threads(1, [&] { one = *MeanShift{}.fit(x.view()); });
  parallel::run_with_threads(8, [&] { eight = *MeanShift{}.fit(x.view()); });
  EXPECT_EQ(one.labels, eight.labels);
  EXPECT_EQ(one.centres, eight.centres);
  EXPECT_EQ(one.bandwidth, eight.bandwidth);
  // The iteration count is part of the comparison, so a thread count that changed when the
  // shifting stops would fail even with equal centres.
  EXPECT_EQ(one.n_iter, eight.n_iter);
}

TEST(MeanShiftTest, RefusesBadInput) {
  // Mean shift refuses empty data outright, where Birch and affinity propagation return an empty
  // model.
  EXPECT_EQ(MeanShift{}.fit(Matrix(0, 1).view()).error().to_string(),
            "invalid input: input data must have at least 1 sample");
  // A bandwidth of 0 is an error only when it is given; an estimated 0 is accepted, as the four
  // equal rows above show.
  for (double h : {0.0, -1.0, std::nan("")})
    EXPECT_EQ((MeanShift{h, 300}).fit(column({0, 1}).view()).error().to_string(),
              "invalid parameter `bandwidth`: must be > 0");
}

}  // namespace
}  // namespace rudivir::ml

namespace rudivir::ml {
namespace {

TEST(SquareMatrixSizeTest, UnsizableMatricesFailBeforeAllocating) {
  // A view of 2^33 rows and no columns holds no data, but n x n doubles overflow.
  const double none = 0.0;
  // The square of 2^33 is 2^66, which wraps to 0 in 64 bits, so an unchecked product would ask for
  // an empty matrix and succeed. With zero columns the pointer to `none` has nothing to be read
  // through.
  const MatrixView huge{&none, std::size_t{1} << 33, 0, 0, 1};
  // The default of 2 clusters is in range for this row count, so the fit gets past its settings
  // check to the sizing. The failure arrives as an exception and not as an `MlError` in the
  // result.
  EXPECT_THROW((void)AgglomerativeClustering{}.fit(huge), std::bad_alloc);
  EXPECT_THROW((void)AffinityPropagation{}.fit(huge), std::bad_alloc);
}

}  // namespace
}  // namespace rudivir::ml
