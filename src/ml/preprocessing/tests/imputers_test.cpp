#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/preprocessing/knn_imputer.h"
#include "ml/preprocessing/simple_imputer.h"
#include "ml/preprocessing/tests/matrices.h"

namespace rudivir::ml {
namespace {

using namespace testing;

double statistic(ImputeStrategy strategy, const Matrix& x) {
  auto model = SimpleImputer{strategy}.fit(x.view());
  EXPECT_TRUE(model);
  return model ? model->statistics[0] : kNaN;
}

TEST(SimpleImputer, Statistics) {
  EXPECT_EQ(statistic(ImputeStrategy::Mean, column_of({1, kNaN, 3})), 2.0);
  EXPECT_EQ(statistic(ImputeStrategy::Median, column_of({1, kNaN, 3, 10})), 3.0);
  EXPECT_EQ(statistic(ImputeStrategy::Median, column_of({4, 1, kNaN, 3, 2})), 2.5);
  EXPECT_EQ(statistic(ImputeStrategy::Median, column_of({5, kNaN, 1, 3})), 3.0);
  EXPECT_EQ(statistic(ImputeStrategy::MostFrequent, column_of({2, 7, 7, 2, 1})), 2.0);  // tie: smallest
  EXPECT_EQ(statistic(ImputeStrategy::MostFrequent, column_of({5, kInf, kInf})), kInf);
  // +0.0 and -0.0 are counted apart; on a tie -0.0 comes first.
  const double minus_zero = statistic(ImputeStrategy::MostFrequent, column_of({0.0, -0.0, 3}));
  EXPECT_EQ(minus_zero, 0.0);
  EXPECT_TRUE(std::signbit(minus_zero));
  EXPECT_FALSE(std::signbit(statistic(ImputeStrategy::MostFrequent, column_of({0.0, -0.0, 0.0}))));

  auto constant = SimpleImputer{ImputeStrategy::Constant, 7.5}.fit(column_of({kNaN, kNaN}).view());
  ASSERT_TRUE(constant);
  expect_near(*constant->transform(column_of({kNaN, 1}).view()), column_of({7.5, 1}), 0.0);

  EXPECT_EQ(impute_strategy_from_text("most_frequent"), ImputeStrategy::MostFrequent);
  EXPECT_EQ(impute_strategy_from_text("Mean"), std::nullopt);
}

TEST(SimpleImputer, MissingColumnsAndMarkers) {
  for (const ImputeStrategy s : {ImputeStrategy::Mean, ImputeStrategy::Median, ImputeStrategy::MostFrequent}) {
    EXPECT_EQ(SimpleImputer{s}.fit(rows_of({{1, kNaN}, {2, kNaN}}).view()).error().to_string(),
              "invalid input: all values in feature 1 are missing");
    EXPECT_EQ(SimpleImputer{s}.fit(Matrix(0, 2).view()).error().to_string(),
              "invalid input: all values in feature 0 are missing");
  }
  SimpleImputer indicator;
  indicator.add_indicator = true;
  const Matrix x = rows_of({{1, kNaN}, {3, 4}});
  auto model = indicator.fit(x.view());
  EXPECT_EQ(model->statistics, (std::vector<double>{2, 4}));
  expect_near(*model->transform(x.view()), rows_of({{1, 4, 0, 1}, {3, 4, 0, 0}}), 0.0);

  // A marker of -1: NaN is an ordinary value (its mean is NaN).
  SimpleImputer marker;
  marker.missing_values = -1.0;
  auto marked = marker.fit(rows_of({{-1, kNaN}, {3, 2}, {5, -1}}).view());
  EXPECT_EQ(marked->statistics[0], 4.0);
  EXPECT_TRUE(std::isnan(marked->statistics[1]));
  expect_near(*marked->transform(rows_of({{-1, -1}}).view()), rows_of({{4, kNaN}}), 0.0);
  EXPECT_EQ(marked->transform(column_of({1}).view()).error().to_string(),
            "dimension mismatch: expected 2 features, got 1 features");
}

TEST(SimpleImputer, MeansAndFillsOverManyChunks) {
  // Rows over several chunks; a column missing everywhere but in the last
  // row, and one whose only missing entries sit in the last chunk.
  Matrix x = testing::noise(10000, 5, 11, 4.0);
  for (std::size_t i = 0; i < x.rows; ++i) {
    if (i % 3 == 0) x.data[i * 5] = kNaN;
    if (i + 1 < x.rows) x.data[i * 5 + 1] = kNaN;
    if (i >= 9000 && i % 2 == 0) x.data[i * 5 + 4] = kNaN;
  }
  SimpleImputer config;
  config.add_indicator = true;
  auto model = config.fit(x.view());
  ASSERT_TRUE(model);
  for (std::size_t j = 0; j < 5; ++j) {
    long double sum = 0.0L;
    std::size_t count = 0;
    for (std::size_t i = 0; i < x.rows; ++i) {
      if (const double v = x.data[i * 5 + j]; !std::isnan(v)) {
        sum += v;
        ++count;
      }
    }
    EXPECT_NEAR(model->statistics[j], static_cast<double>(sum / count), 1e-14) << "column " << j;
  }
  EXPECT_EQ(model->statistics[1], x.data[x.data.size() - 4]);
  std::vector<double> one, eight;
  parallel::run_with_threads(1, [&] { one = config.fit(x.view())->statistics; });
  parallel::run_with_threads(8, [&] { eight = config.fit(x.view())->statistics; });
  EXPECT_EQ(one, eight);
  // transform_into fills every entry of a buffer holding anything, strided
  // input included, and equals the matrix form.
  const Matrix storage = x;
  Matrix transposed(5, x.rows);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < 5; ++j) transposed.data[j * x.rows + i] = x.data[i * 5 + j];
  for (const MatrixView view : {storage.view(), transposed.view().transposed()}) {
    std::vector<double> out(x.rows * 10, -7.0);
    ASSERT_TRUE(model->transform_into(view, out.data()));
    bool right = true;
    for (std::size_t i = 0; i < x.rows; ++i) {
      for (std::size_t j = 0; j < 5; ++j) {
        const double v = x.data[i * 5 + j];
        right = right && out[i * 10 + j] == (std::isnan(v) ? model->statistics[j] : v) &&
                out[i * 10 + 5 + j] == (std::isnan(v) ? 1.0 : 0.0);
      }
    }
    EXPECT_TRUE(right);
    EXPECT_TRUE(out == model->transform(view)->data);
  }
}

TEST(KNNImputer, NeighboursAndDonors) {
  const Matrix train = rows_of({{1, 2}, {3, 4}, {kNaN, 6}});
  for (const std::size_t k : {std::size_t{2}, std::size_t{3}}) {
    auto model = KNNImputer{k}.fit(train.view());
    ASSERT_TRUE(model);
    expect_near(*model->transform(rows_of({{kNaN, 2}}).view()), rows_of({{2, 2}}), 0.0);
  }
  // The nearest row lacks the feature: it is skipped as a donor, not replaced.
  auto two = KNNImputer{2}.fit(rows_of({{0, 0}, {1, 1}, {2, kNaN}}).view());
  expect_near(*two->transform(rows_of({{1.9, kNaN}}).view()), rows_of({{1.9, 1.0}}), 0.0);
  // No shared coordinate with any training row: the entry stays missing.
  auto lone = KNNImputer{1}.fit(rows_of({{kNaN, 1}}).view());
  expect_near(*lone->transform(rows_of({{2, kNaN}}).view()), rows_of({{2, kNaN}}), 0.0);

  // An infinite observed coordinate gives infinite distances: no candidate there,
  // while a row missing that coordinate still counts over the others.
  auto infinite = KNNImputer{1}.fit(rows_of({{0, 1, 4}, {kNaN, 3, 8}}).view());
  expect_near(*infinite->transform(rows_of({{kInf, 3, kNaN}}).view()), rows_of({{kInf, 3, 8}}), 0.0);

  // A huge query value against a missing training entry: no overflow leaks in.
  auto huge = KNNImputer{1}.fit(rows_of({{kNaN, 1, 4}}).view());
  expect_near(*huge->transform(rows_of({{1e200, 1, kNaN}}).view()), rows_of({{1e200, 1, 4}}), 0.0);

  // Distance weighting: 1/d, and 1e15 for a zero distance.
  KNNImputer weighted{2};
  weighted.distance_weighting = true;
  auto w = weighted.fit(rows_of({{0, 10}, {3, 40}}).view());
  // Distances to [1, NaN]: sqrt(1 * 2) and sqrt(4 * 2); weights 1/sqrt2 and 1/sqrt8.
  const double w0 = 1 / std::sqrt(2.0), w1 = 1 / std::sqrt(8.0);
  EXPECT_NEAR((*w->transform(rows_of({{1, kNaN}}).view()))(0, 1), (w0 * 10 + w1 * 40) / (w0 + w1), 1e-12);
  EXPECT_NEAR((*w->transform(rows_of({{0, kNaN}}).view()))(0, 1), (1e15 * 10 + 40 / std::sqrt(18.0)) / (1e15 + 1 / std::sqrt(18.0)), 1e-9);
}

TEST(KNNImputer, MatchesReferenceWhereDonorsAgree) {
  // sklearn 1.2.1 KNNImputer(n_neighbors=2) fitted on this matrix, transform of
  // [[4, NaN, 8], [NaN, 7, NaN]] gives [[4, 7.25, 8], [4, 7, 8.25]]. The second
  // row's two nearest rows are 2 and 3; row 3 lacks feature 0, so here it is
  // skipped as a donor (3 from row 2 alone) where the reference looks further
  // for a row that has it (rows 2 and 4: 4).
  const Matrix train = rows_of({{1, 2, kNaN}, {2, kNaN, 5}, {3, 6.5, 7}, {kNaN, 8, 9.5}, {5, 10, 11},
                                {6, 11.5, kNaN}, {7, 15, 15}});
  auto model = KNNImputer{2}.fit(train.view());
  const Matrix want = rows_of({{4, 7.25, 8}, {3, 7, 8.25}});
  expect_near(*model->transform(rows_of({{4, kNaN, 8}, {kNaN, 7, kNaN}}).view()), want);
  // A model assembled from the training copy alone answers the same.
  const KNNImputerModel plain{model->train, 2, kNaN, 3, false, {}};
  expect_near(*plain.transform(rows_of({{4, kNaN, 8}, {kNaN, 7, kNaN}}).view()), want);
}

TEST(KNNImputer, Refusals) {
  EXPECT_EQ(KNNImputer{0}.fit(column_of({1}).view()).error().to_string(),
            "invalid parameter `n_neighbors`: must be >= 1");
  EXPECT_EQ(KNNImputer{5}.fit(column_of({1, 2, 3}).view()).error().to_string(),
            "invalid parameter `n_neighbors`: must be <= n_samples (3), got 5");
  auto model = KNNImputer{1}.fit(rows_of({{1, 2}}).view());
  EXPECT_EQ(model->transform(column_of({1}).view()).error().to_string(),
            "dimension mismatch: expected 2 features, got 1 features");
}

TEST(Imputers, ResultsDoNotDependOnThreads) {
  Matrix x = testing::noise(3000, 6, 5, 10.0);
  for (std::size_t at = 0; at < x.data.size(); at += 7) x.data[at] = kNaN;
  auto run = [&] {
    auto knn = KNNImputer{4}.fit(x.view());
    auto simple = SimpleImputer{ImputeStrategy::Median}.fit(x.view());
    return std::make_pair(*knn->transform(x.view()), *simple->transform(x.view()));
  };
  decltype(run()) one, eight;
  parallel::run_with_threads(1, [&] { one = run(); });
  parallel::run_with_threads(8, [&] { eight = run(); });
  EXPECT_TRUE(testing::same_bits(one.first, eight.first));
  EXPECT_TRUE(testing::same_bits(one.second, eight.second));
}

}  // namespace
}  // namespace rudivir::ml
