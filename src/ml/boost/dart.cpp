/*
 * Fits and evaluates a boosted ensemble whose tree weights keep changing during training. Each
 * stage picks trees to leave out, rebuilds the training prediction from the others, fits a new
 * tree to the residuals of that prediction and then rescales weights. Trees, weights and cached
 * outputs share one index, so all three must grow together. Prediction adds the weighted trees to
 * the base score, using the weights as they stood after the last stage.
 */
#include "ml/boost/dart.h"

#include <algorithm>
#include <cmath>

#include "ml/boost/internal/flat_forest.h"
#include "ml/boost/internal/stages.h"
#include "ml/core/checks.h"
#include "ml/core/number_text.h"
#include "ml/core/random.h"
#include "ml/core/saturating_cast.h"

namespace rudivir::ml {

std::expected<DartRegressorModel, MlError> DartRegressor::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_continuous_target(x, y); !ok) return std::unexpected(ok.error());
  if (auto ok = boost_internal::check_finite_param("learning_rate", learning_rate); !ok)
    return std::unexpected(ok.error());
  if (auto ok = boost_internal::check_constraint_length(monotone_constraints, x.cols); !ok)
    return std::unexpected(ok.error());
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected as
  // well.
  if (!(drop_rate >= 0.0 && drop_rate <= 1.0))
    return std::unexpected(
        MlError::invalid_parameter("drop_rate", "must be in [0, 1], got " + number_text(drop_rate)));

  const std::size_t n = x.rows;
  DartRegressorModel model;
  model.base_score = boost_internal::mean_of(y);
  model.n_features = x.cols;
  // One generator serves both the drop draws and the tree fits, so adding, removing or reordering
  // a draw changes the model a given seed produces.
  ChaChaRng rng = seeded_rng(random_state);
  const std::size_t m = boost_internal::stage_row_count(subsample, n);
  boost_internal::StageTrees stage_trees({max_depth, min_samples_split, 1}, x, subsample, m);
  // Each stored tree's training predictions, unweighted, so that a stage rebuilds
  // its running prediction without predicting again.
  std::vector<std::vector<double>> outputs;
  std::vector<double> f(n);
  std::vector<double> residuals(n);
  std::vector<std::size_t> dropped;

  for (std::uint64_t stage = 0; stage < n_estimators; ++stage) {
    const std::size_t j = model.trees.size();
    dropped.clear();
    // The skip draw stands before the j > 0 test, so it is consumed even in the first stage, when
    // there is nothing to drop.
    if (!(uniform01(rng) < skip_drop) && j > 0) {
      for (std::size_t l = 0; l < j; ++l) {
        if (uniform01(rng) < drop_rate) dropped.push_back(l);
      }
      // A stage that does not skip dropping loses at least one tree. With j = 5 and u = 0.7 the
      // product 3.5 floors to index 3; the min keeps the index in range should the product round
      // up to j.
      if (dropped.empty()) {
        const double u = uniform01(rng);
        dropped.push_back(std::min(j - 1, saturating_cast<std::size_t>(std::floor(u * static_cast<double>(j)))));
      }
    }
    std::fill(f.begin(), f.end(), model.base_score);
    // The indices in dropped are ascending, so one cursor moving along with l finds them all
    // without a search.
    std::size_t next_drop = 0;
    for (std::size_t l = 0; l < j; ++l) {
      if (next_drop < dropped.size() && dropped[next_drop] == l) {
        ++next_drop;
        continue;
      }
      const double w = model.tree_weights[l];
      const std::vector<double>& out = outputs[l];
      for (std::size_t i = 0; i < n; ++i) f[i] += w * out[i];
    }

    pseudo_residuals(loss, y, f, residuals);
    auto tree = stage_trees.fit(residuals, rng);
    if (!tree) return std::unexpected(std::move(tree.error()));
    auto predicted = tree->predict(x);
    if (!predicted) return std::unexpected(std::move(predicted.error()));

    const std::size_t k = dropped.size();
    double weight = learning_rate;
    if (k > 0) {
      const double kd = static_cast<double>(k);
      // Only the weights change, since outputs holds unweighted predictions. With two trees
      // dropped and a learning rate of 0.1, each dropped weight shrinks to two thirds and the new
      // tree gets about 0.033.
      for (const std::size_t l : dropped) model.tree_weights[l] *= kd / (kd + 1.0);
      weight = learning_rate / (kd + 1.0);
    }
    model.trees.push_back(std::move(*tree));
    model.tree_weights.push_back(weight);
    outputs.push_back(std::move(*predicted));
  }
  // The training scores of the model as it ended (drops rescale earlier trees),
  // in one pass like a stage's.
  std::fill(f.begin(), f.end(), model.base_score);
  for (std::size_t l = 0; l < outputs.size(); ++l) {
    const double w = model.tree_weights[l];
    for (std::size_t i = 0; i < n; ++i) f[i] += w * outputs[l][i];
  }
  if (auto ok = boost_internal::check_finite_scores(f, n_estimators, boost_internal::kRegressorRemedy); !ok)
    return std::unexpected(ok.error());
  return model;
}

std::expected<std::vector<double>, MlError> DartRegressorModel::predict(MatrixView x) const {
  if (auto ok = boost_internal::check_features(n_features, x); !ok) return std::unexpected(ok.error());
  std::vector<double> f(x.rows, base_score);
  // f already holds the base score in every row, and the lambda supplies each tree's final weight
  // by its index.
  boost_internal::FlatForest::of(trees).accumulate(x, [&](std::size_t t) { return tree_weights[t]; }, f.data(), 1);
  return f;
}

}  // namespace rudivir::ml
