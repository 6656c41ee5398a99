/*
 * Fits small random forests for regression and classification and checks the models for equality,
 * structure, predictions and exact error texts. A fixed seed decides the whole forest: the thread
 * count must not alter models or predictions, and one test replays the bootstrap draws from the
 * per-tree seeds to find the rows each tree should have left out. Other tests push the settings to
 * their ends: no trees, no candidate columns, more candidates than columns, no sampled rows. Each
 * fit yields either a model or an error, so the model is dereferenced only where success is
 * expected.
 */
#include "ml/ensemble/random_forest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/ensemble/internal/draws.h"
#include "test_data.h"

namespace rudivir::ml {
namespace {

using test::make_data;

TEST(RandomForest, SameSeedSameForestOnAnyThreadCount) {
  const auto reg = make_data(300, 6, false);
  const auto cls = make_data(300, 6, true);
  RandomForestRegressor r;
  r.n_estimators = 20;
  r.random_state = 5;
  r.oob_score = true;
  RandomForestClassifier c;
  c.n_estimators = 20;
  c.random_state = 5;
  c.oob_score = true;
  // Optional, since there is no model to hold until the lambdas run, and declared out here so that
  // the one-thread and eight-thread results can be compared afterwards.
  std::optional<RandomForestRegressorModel> r1, r8;
  std::optional<RandomForestClassifierModel> c1, c8;
  std::vector<double> p1, p8;
  parallel::run_with_threads(1, [&] {
    r1 = *r.fit(reg.view(), reg.target());
    c1 = *c.fit(cls.view(), cls.target());
    p1 = *c1->predict(cls.view());
  });
  parallel::run_with_threads(8, [&] {
    r8 = *r.fit(reg.view(), reg.target());
    c8 = *c.fit(cls.view(), cls.target());
    p8 = *c8->predict(cls.view());
  });
  EXPECT_EQ(*r1, *r8);
  EXPECT_EQ(*c1, *c8);
  EXPECT_EQ(p1, p8);
  ASSERT_TRUE(r1->oob_score && c1->oob_score);
  // Out-of-bag scores use for each row only the trees that did not train on it, so their bounds
  // are looser than the one on the training score below.
  EXPECT_GT(*r1->oob_score, 0.5);
  EXPECT_GT(*c1->oob_score, 0.6);
  EXPECT_GT(*c1->score(cls.view(), cls.target()), 0.9);
  // Without a seed every fit differs.
  r.random_state.reset();
  EXPECT_NE(r.fit(reg.view(), reg.target())->trees, r.fit(reg.view(), reg.target())->trees);
}

// Each tree draws its bootstrap rows first from its own seed, then its nodes
// draw candidate columns: the out-of-bag rows are those the first draws
// missed, and a tree splits on more columns than one node draws.
TEST(RandomForest, DrawsRowsFromEachTreeSeedThenColumnsAtEachNode) {
  const auto d = make_data(40, 9, false);
  RandomForestRegressor r;
  r.n_estimators = 3;
  r.random_state = 11;
  r.oob_score = true;
  const auto model = r.fit(d.view(), d.target());
  ASSERT_TRUE(model);
  const auto seeds = ensemble_internal::member_seeds(11, 3);
  for (std::size_t t = 0; t < 3; ++t) {
    // The generator must start fresh from the tree's seed and draw rows before anything else; one
    // earlier draw would shift the whole bag. Forty draws with replacement miss a given row with
    // chance (39/40)^40, about 0.36, so some 14 rows are usually left out.
    ChaChaRng rng = ChaChaRng::from_seed(seeds[t], 12);
    std::vector<bool> in_bag(40);
    for (int k = 0; k < 40; ++k) in_bag[ensemble_internal::uniform_index_u64(rng, 40)] = true;
    std::vector<std::size_t> oob;
    for (std::size_t i = 0; i < 40; ++i)
      if (!in_bag[i]) oob.push_back(i);
    EXPECT_EQ(model->trees[t].oob_indices, oob);
    std::vector<bool> used(9, false);
    for (const TreeNode& node : model->trees[t].tree.nodes)
      if (!node.is_leaf()) used[node.feature] = true;
    // With 3 candidates per node, a tree that drew its columns once could use at most 3 of the 9;
    // more than 3 shows that nodes draw anew.
    EXPECT_GT(std::count(used.begin(), used.end(), true), 3);
  }
  EXPECT_EQ(model->max_features, 3u);
}

// Importances count each column every time a node draws it: with every column
// a candidate at every node they are equal; with m of 0 no node splits.
TEST(RandomForest, ImportancesCountTheNodesDraws) {
  const auto d = make_data(50, 9, false);
  RandomForestRegressor r;
  r.n_estimators = 8;
  r.random_state = 1;
  // More candidates than the 9 columns is no error: the model reports 9, the number it could
  // really use.
  r.max_features = 20;
  const auto all = r.fit(d.view(), d.target());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->max_features, 9u);
  for (const double v : all->feature_importances) EXPECT_DOUBLE_EQ(v, 1.0 / 9.0);
  r.max_features = 3;
  const auto some = r.fit(d.view(), d.target());
  ASSERT_TRUE(some);
  // Importances are shares of all draws, so they sum to 1 whenever some node drew; the tolerance
  // is for rounding in the sum.
  EXPECT_NEAR(std::accumulate(some->feature_importances.begin(), some->feature_importances.end(), 0.0), 1.0, 1e-12);
  for (const double v : some->feature_importances) EXPECT_GT(v, 0.0);
  r.max_features = 0;
  const auto none = r.fit(d.view(), d.target());
  ASSERT_TRUE(none);
  // With no draws at all the shares are plain zeros, not the NaN that dividing 0 by 0 would give,
  // and each tree is just its root.
  EXPECT_EQ(none->feature_importances, std::vector<double>(9, 0.0));
  EXPECT_EQ(none->trees[0].tree.nodes.size(), 1u);
}

TEST(RandomForest, NoTreesAndClassOrder) {
  const std::vector<double> x{0, 1, 2, 3};
  const MatrixView xv = MatrixView::row_major(x.data(), 4, 1);
  RandomForestRegressor r;
  r.n_estimators = 0;
  const std::vector<double> y{1, 2, 3, 4};
  const auto rm = r.fit(xv, VectorView::of(y));
  ASSERT_TRUE(rm);
  // A regression forest averages its trees, and the mean of none is NaN rather than an error.
  const auto means = *rm->predict(xv);
  for (double v : means) EXPECT_TRUE(std::isnan(v));
  RandomForestClassifier c;
  c.n_estimators = 0;
  const std::vector<double> labels{-1, 1, -1, 1};
  const auto cm = c.fit(xv, VectorView::of(labels));
  ASSERT_TRUE(cm);
  // The class list is neither ascending nor in order of first appearance: 1 comes before -1. With
  // no votes every class ties at zero, and the prediction is -1, the last in that list.
  EXPECT_EQ(std::vector<double>(cm->classes.values().begin(), cm->classes.values().end()),
            (std::vector<double>{1, -1}));
  EXPECT_EQ(*cm->predict(xv), std::vector<double>(4, -1.0));
}

TEST(RandomForest, FractionalLabelsStillWinVotes) {
  // Two groups far apart in x, with labels that are not whole numbers. Predictions must give back
  // 0.5 and 1.5 exactly, so votes have to be tied to the label values and not to labels cut down
  // to integers. Fifteen voters cannot tie between two classes.
  const std::vector<double> x{0, 1, 2, 3, 10, 11, 12, 13};
  const std::vector<double> y{0.5, 0.5, 0.5, 0.5, 1.5, 1.5, 1.5, 1.5};
  RandomForestClassifier c;
  c.n_estimators = 15;
  c.random_state = 3;
  const MatrixView xv = MatrixView::row_major(x.data(), 8, 1);
  const auto model = c.fit(xv, VectorView::of(y));
  ASSERT_TRUE(model);
  EXPECT_EQ(*model->predict(xv), y);
}

TEST(RandomForest, ErrorsAndPredictWidth) {
  const auto d = make_data(30, 3, false);
  RandomForestRegressor r;
  r.n_estimators = 4;
  r.random_state = 2;
  // A fraction of zero samples no rows, so the failure arises inside the first tree and its
  // message is wrapped with that tree's number.
  r.max_samples = 0.0;
  EXPECT_EQ(r.fit(d.view(), d.target()).error().to_string(),
            "invalid input: tree 0 failed to fit: invalid input: X has 0 samples");
  // A sample too large to allocate surfaces as an exception, not as an error in the result.
  r.max_samples = 1e30;
  EXPECT_THROW((void)r.fit(d.view(), d.target()), std::bad_alloc);
  r.max_samples.reset();
  const std::vector<double> short_y(5, 0.0);
  EXPECT_EQ(r.fit(d.view(), VectorView::of(short_y)).error().kind(), MlError::Kind::DimensionMismatch);

  const auto model = r.fit(d.view(), d.target());
  ASSERT_TRUE(model);
  // Columns past the fitted three are ignored, so the zeros added here must not change a
  // prediction; too few columns, as in the narrow view below, is an error.
  Matrix wide(30, 5, 0.0);
  for (std::size_t i = 0; i < 30; ++i)
    for (std::size_t j = 0; j < 3; ++j) wide(i, j) = d.x(i, j);
  EXPECT_EQ(*model->predict(wide.view()), *model->predict(d.view()));
  const MatrixView narrow{d.x.data.data(), 30, 2, 3, 1};
  EXPECT_EQ(model->predict(narrow).error().to_string(), "dimension mismatch: expected 3 features, got 2 features");

  RandomForestClassifier c;
  c.n_estimators = 2;
  const std::vector<double> none;
  // The message has no tree number in front, unlike the zero sample above: an empty X is reported
  // for the fit as a whole.
  EXPECT_EQ(c.fit(MatrixView::row_major(none.data(), 0, 3), VectorView::of(none)).error().to_string(),
            "invalid input: X has 0 samples");
}

}  // namespace
}  // namespace rudivir::ml
