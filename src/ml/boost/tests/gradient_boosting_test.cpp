/*
 * Tests the two boosted regressors, plain gradient boosting and DART, along with the stage trees
 * and loss residuals they are built from. A prediction is the base score plus each tree's output
 * times its weight, added in tree order, and many checks compare such sums exactly, so the order
 * of the additions is part of what is tested. Several tests set a fast path against a plain one: a
 * walk over single trees, a model without its stored layout, or rows copied out for each stage.
 * Seeds are fixed wherever a fit draws at random, as the comparisons need repeatable draws.
 */
#include "ml/boost/gradient_boosting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ml/boost/dart.h"
#include "ml/boost/internal/stages.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(GradientBoosting, MatchesTheReferenceLibrary) {
  // scikit-learn 1.2.1 GradientBoostingRegressor(n_estimators=10, max_depth=3,
  // learning_rate=0.3, criterion="squared_error") on smooth_data(40): predictions
  // of the training rows and of four new rows.
  const std::vector<double> train{
      0.799549433217168,   -0.6813019574646536,  0.3711333094037041,   1.0229212205233376,  1.4112038684370125,
      -0.8043983439052355, 0.7852638025129822,   1.1581811953506043,   1.8033273971813473,  -0.36914038577228075,
      -0.03742891986457402, 1.554505346232566,   0.9387391137201508,   -0.12453537026337548, 0.15222639459068854,
      1.7962819988390515,  1.289753975470785,    -0.8043983439052355,  0.2764273335332297,  0.8842191951095407,
      1.689852255474709,   -0.5430599439942851,  0.5264327625940567,   1.1258933451816266,  0.9908445483811263,
      -0.2846623851902166, -0.1872344987205396,  1.346049980962182,    1.2598160524024218,  1.0409056646931265,
      -0.15871560155109157, 0.48735585164273465, 1.554505346232566,    0.5584461274581152,  0.03349368238048202,
      0.7831914392951913,  1.7962819988390515,   0.7211558965500221,   -0.4844000674689553, 0.8168999800413302};
  const std::vector<double> fresh{1.0409056646931265, 1.1258933451816266, -0.1872344987205396, 1.1881191184189674};
  // Four rows of three features, stored row after row, that are not training rows.
  const Matrix q(4, 3, {0.05, 0.9, 0.3, 0.5, 0.5, 0.5, 0.77, 0.12, 0.9, 0.33, 0.66, 0.1});
  const test::Data d = test::smooth_data(40);
  // max_depth is not set, because its default is already the 3 that the reference used.
  GradientBoostingRegressor config;
  config.n_estimators = 10;
  config.learning_rate = 0.3;
  const auto model = config.fit(d.view(), d.target());
  ASSERT_TRUE(model);
  const auto p = model->predict(d.view());
  const auto pq = model->predict(q.view());
  ASSERT_TRUE(p && pq);
  // A tolerance rather than equality: another implementation may round its sums differently in the
  // last places.
  for (std::size_t i = 0; i < train.size(); ++i) EXPECT_NEAR((*p)[i], train[i], 1e-9) << i;
  for (std::size_t i = 0; i < fresh.size(); ++i) EXPECT_NEAR((*pq)[i], fresh[i], 1e-9) << i;
}

TEST(GradientBoosting, ForestPredictionsAddTheTreesInOrder) {
  // Each row's prediction is the start value plus every tree's weighted output,
  // added tree by tree, whatever the number of rows or threads; NaN goes right.
  const test::Data d = test::smooth_data(3000);
  // The fit sees the clean data; this copy, used for prediction alone, has missing values in every
  // 17th row. The column i % 3 moves along with them (row 0 column 0, row 17 column 2, row 34
  // column 1), so each feature is hit. Rows 1 and 2 are not multiples of 17, so their infinities
  // share no row with a NaN.
  Matrix q = d.x;
  for (std::size_t i = 0; i < q.rows; i += 17) q(i, i % 3) = kNaN;
  q(1, 0) = kInf;
  q(2, 1) = -kInf;
  // The plain definition of a prediction, one tree after another. Floating-point sums depend on
  // their order, so a predictor that grouped trees differently could miss these values in the last
  // bits. The weight is a callable because gradient boosting uses one rate for the whole model and
  // DART one weight per tree.
  const auto walk = [&](const std::vector<FittedDecisionTreeRegressor>& trees, auto weight, double start,
                        std::size_t i) {
    double v = start;
    for (std::size_t t = 0; t < trees.size(); ++t) v += weight(t) * trees[t].predict_row(&q.data[i * q.cols]);
    return v;
  };
  GradientBoostingRegressor gb;
  gb.n_estimators = 40;
  const auto gb_model = gb.fit(d.view(), d.target());
  DartRegressor dart;
  dart.n_estimators = 40;
  dart.random_state = 3;
  const auto dart_model = dart.fit(d.view(), d.target());
  ASSERT_TRUE(gb_model && dart_model);
  // The same expected values serve one thread and eight, so splitting the rows between threads
  // must not alter a single result.
  for (const std::size_t threads : {1u, 8u}) {
    std::vector<double> gb_p;
    std::vector<double> dart_p;
    parallel::run_with_threads(threads, [&] {
      gb_p = *gb_model->predict(q.view());
      dart_p = *dart_model->predict(q.view());
    });
    for (std::size_t i = 0; i < q.rows; ++i) {
      ASSERT_EQ(gb_p[i], walk(gb_model->trees, [&](std::size_t) { return gb_model->learning_rate; },
                              gb_model->base_score, i))
          << "gradient boosting row " << i;
      ASSERT_EQ(dart_p[i], walk(dart_model->trees, [&](std::size_t t) { return dart_model->tree_weights[t]; },
                                dart_model->base_score, i))
          << "DART row " << i;
    }
    // The layout fit made predicts what laying the trees out afresh does.
    GradientBoostingRegressorModel bare = *gb_model;
    bare.flat.reset();
    // The models still compare equal with the layout dropped, so flat is a cache and no part of a
    // model's identity.
    EXPECT_EQ(bare, *gb_model);
    std::vector<double> bare_p;
    parallel::run_with_threads(threads, [&] { bare_p = *bare.predict(q.view()); });
    EXPECT_EQ(bare_p, gb_p);
  }
}

TEST(GradientBoosting, DegenerateFits) {
  const Matrix x(4, 1, {1, 2, 3, 4});
  // The mean is (1 + 2 + 3 + 6) / 4 = 3, which the first two cases must return exactly.
  const std::vector<double> y{1, 2, 3, 6};
  struct Case {
    const char* name;
    std::uint64_t n_estimators;
    double learning_rate;
    std::vector<double> y;
    double expected;
  };
  const Case cases[] = {
      {"no stages: the mean", 0, 0.1, y, 3.0},
      {"learning rate 0: the mean", 5, 0.0, y, 3.0},
      {"constant target", 5, 0.1, {2, 2, 2, 2}, 2.0},
  };
  for (const Case& c : cases) {
    GradientBoostingRegressor config;
    config.n_estimators = c.n_estimators;
    config.learning_rate = c.learning_rate;
    const auto model = config.fit(x.view(), VectorView::of(c.y));
    ASSERT_TRUE(model) << c.name;
    // A stage that has nothing to add still stores its tree: five trees are kept for a rate of 0
    // and for a constant target, where each residual is 0.
    EXPECT_EQ(model->trees.size(), c.n_estimators) << c.name;
    for (const double v : test::value_of(model->predict(x.view()))) EXPECT_EQ(v, c.expected) << c.name;
  }
}

TEST(GradientBoosting, Errors) {
  const test::Data d = test::smooth_data(10);
  struct Case {
    const char* name;
    GradientBoostingRegressor config;
    std::size_t y_size;
    std::string message;
  };
  GradientBoostingRegressor short_constraints;
  // Two constraints for three features.
  short_constraints.monotone_constraints = std::vector<std::uint8_t>{1, 0};
  GradientBoostingRegressor nan_rate;
  nan_rate.learning_rate = kNaN;
  GradientBoostingRegressor inf_rate;
  inf_rate.learning_rate = -kInf;
  // The last case breaks two rules at once, short constraints and 11 targets for 10 rows. It
  // expects the length message, which fixes the order: lengths are checked before constraints.
  const Case cases[] = {
      {"constraints", short_constraints, 10,
       "invalid parameter `monotone_constraints`: length 2 does not match n_features 3"},
      {"NaN learning rate", nan_rate, 10, "invalid parameter `learning_rate`: must not be NaN"},
      {"infinite learning rate", inf_rate, 10, "invalid parameter `learning_rate`: must not be Inf"},
      {"lengths", short_constraints, 11, "dimension mismatch: expected X has 10 samples, got y has 11 samples"},
  };
  for (const Case& c : cases) {
    std::vector<double> y(c.y_size, 1.0);
    const auto model = c.config.fit(d.view(), VectorView::of(y));
    ASSERT_FALSE(model) << c.name;
    EXPECT_EQ(model.error().to_string(), c.message) << c.name;
    // DART gets the same faulty settings and must answer with the same text, so the two fits have
    // to keep their checks and the order of them in step.
    DartRegressor dart;
    dart.monotone_constraints = c.config.monotone_constraints;
    dart.learning_rate = c.config.learning_rate;
    EXPECT_EQ(dart.fit(d.view(), VectorView::of(y)).error().to_string(), c.message) << c.name;
  }
  const auto model = GradientBoostingRegressor{}.fit(d.view(), d.target());
  const Matrix wide(2, 4, 0.0);
  EXPECT_EQ(model->predict(wide.view()).error().to_string(),
            "dimension mismatch: expected 3 features, got 4 features");
  // A negative learning rate is legal.
  GradientBoostingRegressor negative;
  negative.learning_rate = -0.5;
  EXPECT_TRUE(negative.fit(d.view(), d.target()));
}

TEST(GradientBoosting, RowSampling) {
  const test::Data d = test::smooth_data(60);
  GradientBoostingRegressor config;
  config.n_estimators = 5;
  config.random_state = 1;
  const auto all_rows_a = config.fit(d.view(), d.target());
  // Only the seed changes between the two fits, so a draw that reached the trees would show as a
  // difference.
  config.random_state = 2;
  const auto all_rows_b = config.fit(d.view(), d.target());
  EXPECT_EQ(*all_rows_a, *all_rows_b);  // no draw without subsampling

  config.subsample = 0.5;
  const auto half_a = config.fit(d.view(), d.target());
  const auto half_b = config.fit(d.view(), d.target());
  EXPECT_EQ(*half_a, *half_b);
  // Sampling has to change the model; otherwise the repeat check above would pass even if
  // subsample were ignored.
  EXPECT_NE(*half_a, *all_rows_a);
  config.random_state = 3;
  EXPECT_NE(*config.fit(d.view(), d.target()), *half_a);

  // A share below half a row still fits every stage on one row: a single leaf.
  config.subsample = 0.001;
  const auto one_row = config.fit(d.view(), d.target());
  // 0.001 * 60 = 0.06 rounds to 0 and is raised to 1, and a tree grown on one row has nothing to
  // split.
  for (const auto& tree : one_row->trees) EXPECT_EQ(tree.nodes.size(), 1u);
}

// The plain form of a stage tree: the stage's rows and targets copied out, then fitted.
std::expected<FittedDecisionTreeRegressor, MlError> copied_rows_tree(const DecisionTreeRegressor& tree, MatrixView x,
                                                                     std::span<const double> targets,
                                                                     double subsample, std::size_t m,
                                                                     ChaChaRng& rng) {
  // Returns before touching rng, so a full-sample stage uses up no random numbers. Written as a
  // negation, the test also sends a NaN share down this path.
  if (!(subsample < 1.0)) return tree.fit(x, VectorView::of(targets));
  std::vector<std::size_t> rows = shuffled_indices(x.rows, rng);
  // The first m entries of the shuffle are kept in shuffled order, not sorted. StageTrees uses the
  // same rows in the same order, which the exact comparison of trees relies on.
  rows.resize(m);
  Matrix xs(m, x.cols);
  std::vector<double> ts(m);
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t j = 0; j < x.cols; ++j) xs(k, j) = x(rows[k], j);
    ts[k] = targets[rows[k]];
  }
  return tree.fit(xs.view(), VectorView::of(ts));
}

// Stage trees grown from the column orders the first stage sorted are the trees
// of each stage's rows copied out, with and without row sampling, over ties and
// missing values, and the models predict what their trees add up to.
TEST(GradientBoosting, StageTreesFromSharedOrdersEqualTreesOfTheCopiedRows) {
  test::Data d = test::smooth_data(400);
  for (std::size_t i = 0; i < d.x.rows; ++i) {
    // Rounding down to whole steps gives column 1 many equal values, so the outcome depends on how
    // ties are ordered. Column 2 then loses rows 3, 10, 17 and so on to NaN.
    d.x(i, 1) = std::floor(d.x(i, 1) * 5.0);
    if (i % 7 == 3) d.x(i, 2) = kNaN;
  }
  const DecisionTreeRegressor tree{std::uint64_t{3}, 2, 1};
  for (const double subsample : {1.0, 0.6}) {
    // 400 rows for a share of 1.0 and 240 for 0.6.
    const std::size_t m = boost_internal::stage_row_count(subsample, d.x.rows);
    boost_internal::StageTrees shared(tree, d.view(), subsample, m);
    // Two generators with one seed: each side draws its own shuffle per stage and both stay in
    // step. With a single shared generator the second side would get different rows.
    ChaChaRng a = seeded_rng(5), b = seeded_rng(5);
    std::vector<double> targets = d.y;
    // The first stage sorts the columns and the later ones reuse those orders, so more than one
    // stage is needed to catch an order that a fit has spoiled.
    for (int stage = 0; stage < 4; ++stage) {
      const auto got = shared.fit(targets, a);
      const auto want = copied_rows_tree(tree, d.view(), targets, subsample, m, b);
      ASSERT_TRUE(got && want);
      EXPECT_EQ(*got, *want) << subsample << " stage " << stage;
      const std::vector<double> step = *want->predict(d.view());
      // Takes half of the tree's prediction off the targets, as a boosting stage with rate 0.5
      // would, so the next tree meets new targets on the same x.
      for (std::size_t i = 0; i < targets.size(); ++i) targets[i] -= 0.5 * step[i];
    }
  }
}

TEST(GradientBoosting, Losses) {
  const std::vector<double> y{1.0, 5.0, 2.0, kNaN};
  const std::vector<double> f{2.0, 1.0, 2.0, 0.0};
  std::vector<double> r(4);
  // Absolute error gives the sign of y - f: 1 - 2 becomes -1, 5 - 1 = 4 becomes 1, and no
  // difference gives 0. A NaN target gives 0 as well, so it does not spread.
  pseudo_residuals(AbsoluteError{}, VectorView::of(y), f, r);
  EXPECT_EQ(r[0], -1.0);
  EXPECT_EQ(r[1], 1.0);
  EXPECT_EQ(r[2], 0.0);
  EXPECT_EQ(r[3], 0.0);
  // Huber keeps a difference within 1.5 and cuts a larger one to that bound: -1 stays, 4 becomes
  // 1.5. Here a NaN target stays NaN, unlike with the absolute error.
  pseudo_residuals(HuberLoss{1.5}, VectorView::of(y), f, r);
  EXPECT_EQ(r[0], -1.0);
  EXPECT_EQ(r[1], 1.5);
  EXPECT_EQ(r[2], 0.0);
  EXPECT_TRUE(std::isnan(r[3]));
}

// Keeps the default learning rate, the 0.1 that the expected weights below are built from, and
// fixes the seed so that the drop draws repeat.
DartRegressor dart_of(double skip_drop, double drop_rate, std::uint64_t n) {
  DartRegressor config;
  config.skip_drop = skip_drop;
  config.drop_rate = drop_rate;
  config.n_estimators = n;
  config.random_state = 7;
  return config;
}

TEST(Dart, NeverSkippingDropEqualsGradientBoosting) {
  const test::Data d = test::smooth_data(80);
  GradientBoostingRegressor gb;
  gb.n_estimators = 12;
  const auto boosted = gb.fit(d.view(), d.target());
  // At skip_drop 1 no stage drops a tree, whatever the drop rate of 0.5 says. Each tree then keeps
  // the plain learning rate as its weight, and the model equals gradient boosting.
  const auto dart = dart_of(1.0, 0.5, 12).fit(d.view(), d.target());
  ASSERT_TRUE(boosted && dart);
  EXPECT_EQ(dart->trees, boosted->trees);
  EXPECT_EQ(dart->tree_weights, std::vector<double>(12, 0.1));
  EXPECT_EQ(*dart->predict(d.view()), *boosted->predict(d.view()));
}

TEST(Dart, DropExtremes) {
  const test::Data d = test::smooth_data(50);
  // Every stage drops all earlier trees: each tree is fitted against the mean
  // alone, so all trees are equal, and the weights follow k / (k + 1).
  const auto all_dropped = dart_of(0.0, 1.0, 4).fit(d.view(), d.target());
  ASSERT_TRUE(all_dropped);
  for (const auto& tree : all_dropped->trees) EXPECT_EQ(tree, all_dropped->trees[0]);
  // Tree 0: 0.1, then x1/2, x2/3, x3/4; tree j: 0.1/(j+1), scaled by the later stages.
  const double w0 = 0.1 * 0.5 * (2.0 / 3.0) * 0.75;
  // A stage that drops k trees gives its new tree 0.1 / (k + 1) and multiplies the dropped ones by
  // k / (k + 1). Tree 1 enters when one tree is dropped, at 0.1 / 2 = 0.05, and is then scaled by
  // 2/3 and 3/4 to about 0.025.
  const double w1 = 0.1 / 2 * (2.0 / 3.0) * 0.75;
  const double w2 = 0.1 / 3 * 0.75;
  const double w3 = 0.1 / 4;
  // In exact arithmetic the four weights are all 0.025. They are written as the products the fit
  // forms, factor by factor in stage order, because the comparison allows no rounding difference.
  EXPECT_EQ(all_dropped->tree_weights, (std::vector<double>{w0, w1, w2, w3}));

  // No drop by chance: the second stage must drop the first tree by the fallback draw.
  const auto one_dropped = dart_of(0.0, 0.0, 2).fit(d.view(), d.target());
  // Dropping one tree halves both weights: the old one goes from 0.1 to 0.1 * 1/2 and the new one
  // enters at 0.1 / 2.
  EXPECT_EQ(one_dropped->tree_weights, (std::vector<double>{0.05, 0.05}));
  // With its only predecessor dropped, the second tree is fitted against the mean alone, just as
  // the first was.
  EXPECT_EQ(one_dropped->trees[1], one_dropped->trees[0]);

  const auto none = dart_of(0.5, 0.1, 0).fit(d.view(), d.target());
  EXPECT_TRUE(none->trees.empty());
  // Sums in row order and divides once at the end; the predictions are compared exactly, so the
  // model's mean must come to the same double.
  double mean = 0.0;
  for (const double v : d.y) mean += v;
  mean /= 50.0;
  for (const double v : test::value_of(none->predict(d.view()))) EXPECT_EQ(v, mean);
}

TEST(Dart, SeededFitsRepeat) {
  const test::Data d = test::smooth_data(60);
  DartRegressor config = dart_of(0.5, 0.3, 15);
  // Now both kinds of draw are active, rows per stage and trees to drop, and the one seed has to
  // make the two repeat together.
  config.subsample = 0.7;
  EXPECT_EQ(*config.fit(d.view(), d.target()), *config.fit(d.view(), d.target()));
  const auto model = config.fit(d.view(), d.target());
  // One feature too few; the other tests pass one too many, so a check that refused only wider
  // input would fail here.
  const Matrix narrow(1, 2, 0.0);
  EXPECT_EQ(model->predict(narrow.view()).error().to_string(),
            "dimension mismatch: expected 3 features, got 2 features");
}

}  // namespace
}  // namespace rudivir::ml
