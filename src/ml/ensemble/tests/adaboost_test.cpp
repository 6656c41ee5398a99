/*
 * Exercises the AdaBoost classifier and regressor on degenerate inputs, recorded tree weights,
 * seeded repeatability, prediction in blocks, error texts and parameter maps. Small hand-written
 * matrices pin exact results, while generated data supports looser accuracy bounds and row-by-row
 * comparisons. Cases whose outcome depends on sampling fix random_state, and no test relies on
 * another.
 */
#include "ml/ensemble/adaboost.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/ensemble/ensemble_estimators.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using test::make_data;

// Dereferences without checking, so use it only where the prediction must succeed. Returning a
// copy lets callers pass the result of a temporary model.
std::vector<double> predicted(const std::expected<std::vector<double>, MlError>& p) { return *p; }

TEST(AdaBoost, ClassifierNeedsTwoClasses) {
  const Matrix x(3, 1, {1, 2, 3});
  // What counts is the number of distinct labels, not of rows: three rows labelled 4 form a single
  // class.
  const std::vector<double> y{4, 4, 4};
  const auto model = AdaBoostClassifier{}.fit(x.view(), VectorView::of(y));
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().to_string(), "invalid input: AdaBoost requires at least 2 classes");
}

TEST(AdaBoost, NoIterationsAndChance) {
  const Matrix x(4, 1, {1, 2, 3, 4});
  const std::vector<double> signs{1, -1, 1, -1};
  // With no trees each class has a total vote of 0, so all four rows are ties. Read as an unsigned
  // integer, -1.0 has its sign bit set and sorts after 1.0, which makes it the later class.
  AdaBoostClassifier none;
  none.n_estimators = 0;
  // Classes in bit-pattern order are 1 then -1: a tie goes to -1.
  EXPECT_EQ(predicted(none.fit(x.view(), VectorView::of(signs))->predict(x.view())),
            (std::vector<double>{-1, -1, -1, -1}));
  AdaBoostRegressor no_trees;
  no_trees.n_estimators = 0;
  EXPECT_EQ(predicted(no_trees.fit(x.view(), VectorView::of(signs))->predict(x.view())),
            (std::vector<double>(4, 0.0)));

  // One constant column: every tree predicts one class and misses half the
  // weight, which is chance for two classes.
  const Matrix flat(4, 1, 0.0);
  const std::vector<double> y{0, 1, 0, 1};
  AdaBoostClassifier config;
  config.random_state = 1;
  const auto model = config.fit(flat.view(), VectorView::of(y));
  ASSERT_TRUE(model);
  // Boosting stops after this one tree, although the default allows 50.
  EXPECT_EQ(model->estimator_weights, std::vector<double>{0.0});
  // A weight of 0 leaves both classes at 0 votes, and the tie goes to the later class, 1.0.
  EXPECT_EQ(predicted(model->predict(flat.view())), (std::vector<double>(4, 1.0)));
}

TEST(AdaBoost, PerfectTreesKeepBoosting) {
  Matrix x(20, 1);
  std::vector<double> y(20);
  for (std::size_t i = 0; i < 20; ++i) {
    x(i, 0) = static_cast<double>(i);
    // A single split between 9 and 10 separates the classes, so one tree can reach zero error.
    y[i] = i < 10 ? 0.0 : 1.0;
  }
  AdaBoostClassifier config;
  config.n_estimators = 5;
  config.random_state = 3;
  const auto model = config.fit(x.view(), VectorView::of(y));
  ASSERT_TRUE(model);
  std::size_t perfect = 0;
  // At zero error log((1 - e) / e) would be infinite, so the expected weight uses e = 1e-10, about
  // 23.03. The comparison is exact, and each match adds 1 to the count.
  for (const double w : model->estimator_weights) perfect += w == std::log((1.0 - 1e-10) / 1e-10);
  // All five rounds must be kept: a perfect tree does not end boosting for the classifier, unlike
  // the regressor's exact tree in the next test.
  EXPECT_EQ(model->trees.size(), 5u);
  EXPECT_GE(perfect, 1u);
  EXPECT_EQ(predicted(model->predict(x.view())), y);
}

TEST(AdaBoost, RegressorStopsOnAnExactTree) {
  const Matrix x(5, 1, {1, 2, 3, 4, 5});
  // With a constant target any sample yields a tree that predicts 2.5 exactly, so no seed is
  // needed. The first tree has no error, and boosting ends with its single weight of 1.0.
  const std::vector<double> y(5, 2.5);
  const auto model = AdaBoostRegressor{}.fit(x.view(), VectorView::of(y));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->estimator_weights, std::vector<double>{1.0});
  EXPECT_EQ(predicted(model->predict(x.view())), y);
}

TEST(AdaBoost, LearnsAndRepeatsWithASeed) {
  const auto reg = make_data(150, 3, false);
  const auto cls = make_data(150, 3, true);
  AdaBoostRegressor r;
  r.random_state = 8;
  AdaBoostClassifier c;
  c.random_state = 8;
  c.max_depth = 2;
  const auto rm = r.fit(reg.view(), reg.target());
  const auto cm = c.fit(cls.view(), cls.target());
  ASSERT_TRUE(rm && cm);
  // Refitting with the same seed and data must give an equal model, not merely similar
  // predictions.
  EXPECT_EQ(*rm, *r.fit(reg.view(), reg.target()));
  EXPECT_EQ(*cm, *c.fit(cls.view(), cls.target()));
  EXPECT_GT(cm->trees.size(), 1u);
  const auto labels = predicted(cm->predict(cls.view()));
  std::size_t right = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) right += labels[i] == cls.y[i];
  // A loose bound, 111 of 150 rows or 74%, that shows learning without fixing the exact count.
  EXPECT_GT(right, 110u);
  const auto values = predicted(rm->predict(reg.view()));
  double err = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) err += std::fabs(values[i] - reg.y[i]);
  EXPECT_LT(err / 150.0, 0.25);
}

// A predict runs blocks of rows on the pool; each row must come out as it does
// alone, at any thread count and through any row stride, for sizes around the
// block edges (64 rows, and a larger block from 4,097 rows).
TEST(AdaBoost, PredictsInBlocksAsRowByRow) {
  const auto reg = make_data(300, 4, false);
  const auto cls = make_data(300, 4, true);
  AdaBoostRegressor r;
  r.random_state = 3;
  AdaBoostClassifier c;
  c.random_state = 3;
  c.max_depth = 2;
  const auto rm = r.fit(reg.view(), reg.target());
  const auto cm = c.fit(cls.view(), cls.target());
  ASSERT_TRUE(rm && cm);
  // More than one tree is required of each model, so that the block path really has to combine
  // trees.
  ASSERT_GT(rm->trees.size(), 1u);
  ASSERT_GT(cm->trees.size(), 1u);
  for (const std::size_t n : {1u, 63u, 64u, 65u, 200u, 4097u, 5000u}) {
    const auto probe = make_data(n, 4, false);
    // The same rows, last first, through a negative stride.
    const MatrixView reversed{probe.x.view().data + static_cast<std::ptrdiff_t>(n - 1) * 4, n, 4, -4, 1};
    std::vector<double> alone_r(n), alone_c(n);
    for (std::size_t i = 0; i < n; ++i) {
      // One-row views supply the reference values that every block, thread count and stride must
      // reproduce.
      const MatrixView row{probe.x.view().data + static_cast<std::ptrdiff_t>(i) * 4, 1, 4, 4, 1};
      alone_r[i] = predicted(rm->predict(row))[0];
      alone_c[i] = predicted(cm->predict(row))[0];
    }
    for (const std::size_t threads : {1u, 8u}) {
      // A failing ASSERT returns from this lambda only, so the remaining thread counts and sizes
      // still run.
      parallel::run_with_threads(threads, [&] {
        const auto pr = predicted(rm->predict(probe.view()));
        const auto pc = predicted(cm->predict(probe.view()));
        const auto back_r = predicted(rm->predict(reversed));
        const auto back_c = predicted(cm->predict(reversed));
        for (std::size_t i = 0; i < n; ++i) {
          // Regression values are compared bit by bit, so even a last-place rounding change from
          // summing trees in another order fails. Labels need only compare equal.
          ASSERT_EQ(std::bit_cast<std::uint64_t>(pr[i]), std::bit_cast<std::uint64_t>(alone_r[i])) << n << " " << i;
          ASSERT_EQ(pc[i], alone_c[i]) << n << " " << i;
          ASSERT_EQ(std::bit_cast<std::uint64_t>(back_r[n - 1 - i]), std::bit_cast<std::uint64_t>(alone_r[i]))
              << n << " " << i;
          ASSERT_EQ(back_c[n - 1 - i], alone_c[i]) << n << " " << i;
        }
      });
    }
  }
}

TEST(AdaBoost, Errors) {
  const auto d = make_data(10, 3, true);
  AdaBoostClassifier nan_rate;
  nan_rate.learning_rate = std::nan("");
  // NaN and infinity have separate messages, so the full text is compared in both cases.
  EXPECT_EQ(nan_rate.fit(d.view(), d.target()).error().to_string(),
            "invalid parameter `learning_rate`: must not be NaN");
  AdaBoostRegressor inf_rate;
  inf_rate.learning_rate = INFINITY;
  EXPECT_EQ(inf_rate.fit(d.view(), d.target()).error().to_string(),
            "invalid parameter `learning_rate`: must not be Inf");
  // One column more than the training data. Extra columns are refused here, whereas the random
  // forests ignore them.
  const Matrix wide(1, 4, 0.0);
  EXPECT_EQ(AdaBoostClassifier{}.fit(d.view(), d.target())->predict(wide.view()).error().to_string(),
            "dimension mismatch: expected 3 features, got 4 features");
  EXPECT_EQ(AdaBoostRegressor{}.fit(d.view(), d.target())->predict(wide.view()).error().to_string(),
            "dimension mismatch: expected 3 features, got 4 features");
}

TEST(AdaBoost, ParamMaps) {
  const ParamMap half{{"learning_rate", 0.5}, {"n_estimators", std::int64_t{7}}};
  const ParamMap regressor = make_estimator(AdaBoostRegressor{})->set_params(half).value()->get_params();
  const ParamMap classifier = make_estimator(AdaBoostClassifier{})->set_params(half).value()->get_params();
  // The same map goes to both estimators, but the regressor still reports a learning_rate of 1.0
  // while taking n_estimators = 7; the classifier takes both values.
  EXPECT_EQ(regressor, (ParamMap{{"learning_rate", 1.0}, {"n_estimators", std::int64_t{7}}}));
  EXPECT_EQ(classifier, (ParamMap{{"learning_rate", 0.5}, {"n_estimators", std::int64_t{7}}}));
  EXPECT_EQ(make_estimator(AdaBoostRegressor{})->kind(), EstimatorKind::Regressor);
  EXPECT_EQ(make_estimator(AdaBoostClassifier{})->kind(), EstimatorKind::Classifier);
  // The 3.0 is a double where the parameter holds an integer, so it is not applied and the default
  // of 50 remains.
  EXPECT_EQ(set_params(AdaBoostClassifier{}, {{"n_estimators", 3.0}}).n_estimators, 50u);
}

}  // namespace
}  // namespace rudivir::ml
