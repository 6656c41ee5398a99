/*
 * Tests nearest-neighbour and fixed-radius classifiers and regressors, from the checks in fit to
 * the answers of predict and score. Small one-column data lets neighbours and averages be checked
 * by hand, while larger random sets compare a full scan with the tree and one thread with eight.
 * Failures are compared by their full text, which also fixes the order of the checks: X's values,
 * then a regressor's target, then the parameters. The random generators have fixed seeds, so a run
 * repeats the same data.
 */
#include "ml/neighbors/neighbors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ml/core/parallel.h"

namespace rudivir::ml {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values are given row by row: with p = 20, row 1234, column 7 sits at 1234 * 20 + 7 = 24687.
Matrix rows(std::size_t n, std::size_t p, const std::vector<double>& values) {
  return Matrix(n, p, MatrixStorage(values.begin(), values.end()));
}
VectorView view(const std::vector<double>& v) { return VectorView::of(v); }

// Reduces a result to one string, with "ok" for success, so fits that should pass and fits that
// should fail are compared alike, and an unexpected success shows up in the test message.
template <typename T>
std::string error_text(const std::expected<T, MlError>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

TEST(NeighborsFitTest, ClassListsAscendWithNaNLast) {
  // Duplicates merge by equality, so the two 3s and the two -1s collapse, but NaN equals nothing,
  // itself included, and both copies stay: 3 numbers + 2 NaN = 5.
  const auto listed = distinct_sorted(view({3, kNaN, -1, 3, 2.5, kNaN, -1}));
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(std::vector<double>(listed.begin(), listed.begin() + 3), (std::vector<double>{-1, 2.5, 3}));
  EXPECT_TRUE(std::isnan(listed[3]) && std::isnan(listed[4]));
  std::vector<double> many;
  // 37 shares no factor with 100, so i * 37 % 100 runs through 0..99 in scrambled order, three
  // times in 300 steps.
  for (int i = 0; i < 300; ++i) many.push_back((i * 37) % 100);
  std::vector<double> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(distinct_sorted(view(many)), want);
}

TEST(NeighborsFitTest, ParameterChecksAndTheirTexts) {
  const Matrix x = rows(3, 1, {0, 1, 2});
  const std::vector<double> y{0, 1, 2};
  EXPECT_EQ(error_text(KNeighborsRegressor{}.fit(x.view(), view(y))),
            "invalid parameter `n_neighbors`: must be <= n_samples (3), got 5");
  const auto classifier = KNeighborsClassifier{}.fit(x.view(), view(y));
  ASSERT_TRUE(classifier);
  // Five neighbours asked, three rows: every row votes, one each, label 0 wins the tie.
  EXPECT_EQ(*classifier->predict(rows(1, 1, {2}).view()), std::vector<double>{0.0});

  struct Case {
    double radius;
    const char* text;
  };
  for (const Case& c : {Case{0.0, "invalid parameter `radius`: must be positive, got 0"},
                        Case{-1.5, "invalid parameter `radius`: must be positive, got -1.5"},
                        Case{kNaN, "invalid parameter `radius`: must be positive, got NaN"}}) {
    // NaN compares false against any number, so a test for radius <= 0 alone would let it through;
    // the third case pins that it is refused as well.
    EXPECT_EQ(error_text(RadiusNeighborsRegressor{.radius = c.radius}.fit(x.view(), view(y))), c.text);
    EXPECT_EQ(error_text(RadiusNeighborsClassifier{.radius = c.radius}.fit(x.view(), view(y))), c.text);
  }
  // The input checks run first.
  EXPECT_EQ(error_text(RadiusNeighborsRegressor{.radius = -1}.fit(rows(1, 1, {kNaN}).view(), view({1.0}))),
            "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal");
  EXPECT_EQ(error_text(KNeighborsClassifier{}.fit(x.view(), view({1.0}))),
            "dimension mismatch: expected X has 3 samples, got y has 1 samples");
}

// Fits that scan (more than 15 features) check the values as they lay them out:
// the first bad value in row order still names the error, before any parameter's.
TEST(NeighborsFitTest, ScanningFitsReportBadValuesFirst) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::string nan_text = "invalid input: input contains NaN \xE2\x80\x94 preprocess with imputation or removal";
  const std::string inf_text = "invalid input: input contains Inf \xE2\x80\x94 scale or clip extreme values";
  constexpr std::size_t n = 3000, p = 20;
  std::vector<double> values(n * p, 0.5);
  const std::vector<double> y(n, 1.0);
  EXPECT_EQ(error_text(KNeighborsRegressor{}.fit(rows(n, p, values).view(), view(y))), "ok");
  // The Inf in row 1234 comes before the NaN in row 2900, so Inf must be reported however the rows
  // are divided up for checking.
  values[1234 * p + 7] = kInf;
  values[2900 * p + 1] = kNaN;
  const Matrix bad = rows(n, p, values);
  EXPECT_EQ(error_text(KNeighborsRegressor{}.fit(bad.view(), view(y))), inf_text);
  EXPECT_EQ(error_text(KNeighborsClassifier{}.fit(bad.view(), view(y))), inf_text);
  EXPECT_EQ(error_text(KNeighborsRegressor{.n_neighbors = n + 1}.fit(bad.view(), view(y))), inf_text);
  EXPECT_EQ(error_text(RadiusNeighborsClassifier{.radius = -1}.fit(bad.view(), view(y))), inf_text);
  EXPECT_EQ(error_text(RadiusNeighborsRegressor{.radius = 1}.fit(bad.view(), view(y))), inf_text);
  // A regressor's target that is not finite comes after X's values and before
  // the parameters; a classifier takes NaN as a label.
  std::vector<double> bad_y = y;
  bad_y[5] = kNaN;
  EXPECT_EQ(error_text(KNeighborsRegressor{.n_neighbors = n + 1}.fit(bad.view(), view(bad_y))), inf_text);
  EXPECT_EQ(error_text(RadiusNeighborsRegressor{.radius = 0}.fit(bad.view(), view(bad_y))), inf_text);
  // With the Inf gone, the later NaN becomes the first bad value; clearing that one too lets the
  // radius and count checks report.
  values[1234 * p + 7] = 0.5;
  EXPECT_EQ(error_text(RadiusNeighborsRegressor{.radius = 0}.fit(rows(n, p, values).view(), view(y))), nan_text);
  values[2900 * p + 1] = 0.5;
  EXPECT_EQ(error_text(RadiusNeighborsRegressor{.radius = 0}.fit(rows(n, p, values).view(), view(y))),
            "invalid parameter `radius`: must be positive, got 0");
  EXPECT_EQ(error_text(KNeighborsRegressor{.n_neighbors = n + 1}.fit(rows(n, p, values).view(), view(y))),
            "invalid parameter `n_neighbors`: must be <= n_samples (3000), got 3001");
  const std::string target_text = "invalid input: target contains NaN \xE2\x80\x94 preprocess with imputation or removal";
  const Matrix good = rows(n, p, values);
  // X is finite here, so the NaN target is reported ahead of the 3001 neighbours asked from 3000
  // rows.
  EXPECT_EQ(error_text(KNeighborsRegressor{.n_neighbors = n + 1}.fit(good.view(), view(bad_y))), target_text);
  EXPECT_EQ(error_text(RadiusNeighborsRegressor{.radius = 0}.fit(good.view(), view(bad_y))), target_text);
  EXPECT_EQ(error_text(KNeighborsClassifier{}.fit(good.view(), view(bad_y))), "ok");
}

TEST(NeighborsPredictTest, RegressorsAverageAndWeigh) {
  const Matrix x = rows(5, 1, {0, 1, 2, 3, 10});
  const std::vector<double> y{1, 2, 4, 8, 100};
  for (NeighborAlgorithm algorithm : {NeighborAlgorithm::Brute, NeighborAlgorithm::Tree}) {
    const auto uniform = KNeighborsRegressor{.n_neighbors = 3, .algorithm = algorithm}.fit(x.view(), view(y));
    ASSERT_TRUE(uniform);
    // From 1.1 the nearest rows are 1, 2 and 0, at distances 0.1, 0.9 and 1.1, with targets 2, 4
    // and 1. Their sum is a small whole number, so the mean compares exactly whatever the order of
    // addition.
    EXPECT_EQ(*uniform->predict(rows(1, 1, {1.1}).view()), std::vector<double>{(1 + 2 + 4) / 3.0});
    const auto weighted = KNeighborsRegressor{.n_neighbors = 3, .algorithm = algorithm,
                                              .weights = NeighborWeights::Distance}
                              .fit(x.view(), view(y));
    ASSERT_TRUE(weighted);
    // The query coincides with the row at 3, and a zero distance has to give that row's target 8
    // rather than the outcome of a division by zero.
    EXPECT_NEAR((*weighted->predict(rows(1, 1, {3}).view()))[0], 8.0, 1e-12);
    const auto radius = RadiusNeighborsRegressor{.radius = 1.0, .algorithm = algorithm}.fit(x.view(), view(y));
    ASSERT_TRUE(radius);
    // The radius is inclusive: 2 reaches the rows at 1 and 3, exactly 1.0 away, besides the row at
    // 2 itself. 9.5 reaches the row at 10 alone.
    EXPECT_EQ(*radius->predict(rows(2, 1, {2, 9.5}).view()), (std::vector<double>{(2 + 4 + 8) / 3.0, 100.0}));
  }
}

TEST(NeighborsPredictTest, ClassifiersVoteByIntegerLabel) {
  const Matrix x = rows(4, 1, {0, 0.1, 5, 5.1});
  // 1.5 and 1.0 both vote for 1; 2.7 and 2.0 for 2.
  const std::vector<double> y{1.5, 1.0, 2.7, 2.0};
  const auto knn = KNeighborsClassifier{.n_neighbors = 2}.fit(x.view(), view(y));
  ASSERT_TRUE(knn);
  EXPECT_EQ(*knn->predict(rows(2, 1, {0.05, 5.05}).view()), (std::vector<double>{1.0, 2.0}));
  // Truncation applies to the votes; classes still lists the labels as given, in ascending order.
  EXPECT_EQ(knn->classes, (std::vector<double>{1.0, 1.5, 2.0, 2.7}));
  const auto radius = RadiusNeighborsClassifier{.radius = 0.5}.fit(x.view(), view(y));
  ASSERT_TRUE(radius);
  EXPECT_EQ(*radius->predict(rows(1, 1, {5.0}).view()), std::vector<double>{2.0});
  // Ties go to the smallest label, whatever the order the neighbours come in.
  const auto tie = KNeighborsClassifier{.n_neighbors = 2}.fit(rows(2, 1, {0, 1}).view(), view({7, 3}));
  ASSERT_TRUE(tie);
  // Both queries see one vote for 7 and one for 3, so 0.1 answers 3 although the row labelled 7 is
  // nearer.
  EXPECT_EQ(*tie->predict(rows(2, 1, {0.1, 0.9}).view()), (std::vector<double>{3.0, 3.0}));
  // k = 0 finds nobody: the classifier says 0, the regressor NaN.
  const auto none = KNeighborsClassifier{.n_neighbors = 0}.fit(x.view(), view(y));
  EXPECT_EQ(*none->predict(rows(1, 1, {0}).view()), std::vector<double>{0.0});
  const auto none_r = KNeighborsRegressor{.n_neighbors = 0}.fit(x.view(), view(y));
  EXPECT_TRUE(std::isnan((*none_r->predict(rows(1, 1, {0}).view()))[0]));
}

TEST(NeighborsPredictTest, RadiusWithoutNeighborsFailsTheWholeBatch) {
  const Matrix x = rows(3, 1, {0, 1, 2});
  const std::vector<double> y{0, 1, 1};
  const auto classifier = RadiusNeighborsClassifier{.radius = 0.5}.fit(x.view(), view(y));
  const auto regressor = RadiusNeighborsRegressor{.radius = 0.5}.fit(x.view(), view(y));
  // Rows 1 and 3 are out of reach; the error names the lower one, counted from 0, and rows 0 and
  // 2, which do have neighbours, yield no partial answer.
  const Matrix q = rows(4, 1, {0, 12, 1, 13});
  EXPECT_EQ(error_text(classifier->predict(q.view())),
            "invalid input: no neighbors found within radius 0.5 for sample 1");
  EXPECT_EQ(error_text(regressor->predict(q.view())),
            "invalid input: no neighbors found within radius 0.5 for sample 1");
  EXPECT_EQ(error_text(regressor->score(q.view(), view({0, 0, 0, 0}))),
            "invalid input: no neighbors found within radius 0.5 for sample 1");
  // The first failing row is named even when the batch runs on the pool.
  Matrix many(5000, 1);
  // The two distant rows may land on different threads; the lower index has to win even if the
  // other one is found first.
  for (std::size_t i = 0; i < many.rows; ++i) many(i, 0) = i == 4321 || i == 4999 ? 50.0 : 1.0;
  parallel::run_with_threads(8, [&] {
    EXPECT_EQ(error_text(regressor->predict(many.view())),
              "invalid input: no neighbors found within radius 0.5 for sample 4321");
  });
}

TEST(NeighborsPredictTest, AnotherWidthIsRefused) {
  const Matrix x = rows(2, 3, {0, 0, 0, 1, 1, 1});
  const auto knn = KNeighborsRegressor{.n_neighbors = 1}.fit(x.view(), view({1, 2}));
  EXPECT_EQ(error_text(knn->predict(rows(1, 2, {0, 0}).view())),
            "dimension mismatch: expected 3 features, got 2 features");
  EXPECT_EQ(error_text(knn->score(rows(1, 2, {0, 0}).view(), view({1}))),
            "dimension mismatch: expected 3 features, got 2 features");
  const auto radius = RadiusNeighborsClassifier{}.fit(x.view(), view({1, 2}));
  EXPECT_EQ(error_text(radius->predict(rows(1, 4, {0, 0, 0, 0}).view())),
            "dimension mismatch: expected 3 features, got 4 features");
}

TEST(NeighborsScoreTest, ScoresWalkTheShorterSide) {
  const Matrix x = rows(3, 1, {0, 1, 2});
  const auto classifier = KNeighborsClassifier{.n_neighbors = 1}.fit(x.view(), view({0, 1, 2}));
  const auto regressor = KNeighborsRegressor{.n_neighbors = 1}.fit(x.view(), view({0, 1, 2}));
  const Matrix q = x;
  // The predictions are 0, 1 and 2: 1 + 1e-11 counts as a match within the tolerance and 5 does
  // not, giving 2 / 3.
  EXPECT_EQ(*classifier->score(q.view(), view({0, 1 + 1e-11, 5})), 2.0 / 3.0);
  // y longer than the predictions divides by the length of y.
  EXPECT_EQ(*classifier->score(rows(1, 1, {0}).view(), view({0, 1, 2, 3})), 0.25);
  // An empty y leaves 0 / 0 for the classifier, hence NaN; the regressor answers 0 in the same
  // situation.
  EXPECT_TRUE(std::isnan(*classifier->score(q.view(), view({}))));
  EXPECT_EQ(*regressor->score(q.view(), view({})), 0.0);
  // A constant target has zero spread, so a score relative to its variance would divide by zero; 0
  // is expected instead.
  EXPECT_EQ(*regressor->score(q.view(), view({1, 1, 1})), 0.0);
  EXPECT_EQ(*regressor->score(q.view(), view({0, 1, 2})), 1.0);
}

TEST(NeighborsPredictTest, SixteenFeaturesScanAndMatchTheTree) {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> g;
  const std::size_t n = 400;
  Matrix x(n, 16);
  for (double& v : x.data) v = g(gen);
  std::vector<double> y(n);
  for (double& v : y) v = std::floor(g(gen) * 2);
  const auto automatic = KNeighborsClassifier{.n_neighbors = 7}.fit(x.view(), view(y));
  // The automatic choice scans at 16 features; at 15, checked last, it builds a tree even for two
  // rows.
  EXPECT_FALSE(automatic->neighbors.tree);
  const auto tree = KNeighborsClassifier{.n_neighbors = 7, .algorithm = NeighborAlgorithm::Tree}.fit(x.view(), view(y));
  EXPECT_TRUE(tree->neighbors.tree);
  Matrix q(300, 16);
  for (double& v : q.data) v = g(gen);
  EXPECT_EQ(*automatic->predict(q.view()), *tree->predict(q.view()));
  const auto small = KNeighborsClassifier{}.fit(rows(2, 15, std::vector<double>(30, 0.0)).view(), view({0, 1}));
  EXPECT_TRUE(small->neighbors.tree);
}

TEST(NeighborsPredictTest, TiledScanMatchesTheTree) {
  std::mt19937_64 gen(17);
  std::normal_distribution<double> g;
  // Row and query counts off every tile size.
  Matrix x(1237, 5), q(1001, 5);
  for (double& v : x.data) v = g(gen);
  for (double& v : q.data) v = g(gen);
  std::vector<double> y(x.rows);
  for (double& v : y) v = g(gen);
  // The counts cover a single neighbour, a few, and the whole training set of 1237 rows, where no
  // row can be discarded.
  for (std::uint64_t k : {1, 7, 1237}) {
    const auto brute = KNeighborsRegressor{.n_neighbors = k, .algorithm = NeighborAlgorithm::Brute}.fit(x.view(), view(y));
    const auto tree = KNeighborsRegressor{.n_neighbors = k, .algorithm = NeighborAlgorithm::Tree}.fit(x.view(), view(y));
    // Exact equality asks for more than the same set of neighbours: rounding depends on the order
    // of addition, so both searches must also lead to the same sums.
    EXPECT_EQ(*brute->predict(q.view()), *tree->predict(q.view())) << k;
  }
  const auto brute = RadiusNeighborsRegressor{.radius = 2.5, .algorithm = NeighborAlgorithm::Brute}.fit(x.view(), view(y));
  const auto tree = RadiusNeighborsRegressor{.radius = 2.5, .algorithm = NeighborAlgorithm::Tree}.fit(x.view(), view(y));
  const auto a = *brute->predict(q.view());
  const auto b = *tree->predict(q.view());
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-12);  // sums in another order
}

TEST(NeighborsPredictTest, BruteTiesKeepRowOrderAndNaNQueriesKeepRows) {
  const Matrix x = rows(4, 1, {1, -1, 1, -1});
  // The neighbours are returned by value because the fitted regressor is local to the lambda and
  // gone once it returns.
  const FittedNeighbors f = [&] {
    auto fitted = KNeighborsRegressor{.n_neighbors = 1, .algorithm = NeighborAlgorithm::Brute}.fit(x.view(),
                                                                                                    view({1, 2, 3, 4}));
    return fitted->neighbors;
  }();
  // The four rows are equally far from 0, so the three that come back are decided by row index
  // alone: 0, 1, 2.
  EXPECT_EQ(f.kneighbors(std::vector<double>{0.0}, 3), (std::vector<Neighbor>{{0, 1}, {1, 1}, {2, 1}}));
  // Distances to a NaN query are NaN and none compares less than another, yet two rows must still
  // come back, the first two by index. Their distances go unchecked, as NaN equals nothing.
  const auto nan = f.kneighbors(std::vector<double>{kNaN}, 2);
  ASSERT_EQ(nan.size(), 2u);
  EXPECT_EQ(nan[0].index, 0u);
  EXPECT_EQ(nan[1].index, 1u);
}

TEST(NeighborsPredictTest, ResultsDoNotDependOnTheThreadCount) {
  std::mt19937_64 gen(5);
  std::normal_distribution<double> g;
  Matrix x(3000, 5), q(4000, 5);
  for (double& v : x.data) v = g(gen);
  for (double& v : q.data) v = g(gen);
  std::vector<double> y(x.rows);
  for (double& v : y) v = g(gen);
  const auto knn = KNeighborsRegressor{.n_neighbors = 9}.fit(x.view(), view(y));
  const auto rnn = RadiusNeighborsRegressor{.radius = 3.0, .algorithm = NeighborAlgorithm::Brute}.fit(x.view(), view(y));
  std::vector<double> one, eight, r_one, r_eight;
  parallel::run_with_threads(1, [&] {
    one = *knn->predict(q.view());
    r_one = *rnn->predict(q.view());
  });
  parallel::run_with_threads(8, [&] {
    eight = *knn->predict(q.view());
    r_eight = *rnn->predict(q.view());
  });
  // Exact comparison means that dividing the queries among threads must not change the order in
  // which one query's targets are added.
  EXPECT_EQ(one, eight);
  EXPECT_EQ(r_one, r_eight);
}

}  // namespace
}  // namespace rudivir::ml
