/*
 * Learns an additive raw score per class column and turns the sums into probabilities and labels.
 * Fitting starts each row at the class table's initial scores, then repeats one cycle: residuals
 * from the current scores, a tree fitted to them, its shrunken output added to its column. The
 * score matrix carries the state from one tree to the next, so their order matters. Prediction
 * replays the same sum from the stored initial scores and learning rate.
 */
#include "ml/boost/gb_classifier.h"

#include <algorithm>
#include <cmath>

#include "ml/boost/class_scores.h"
#include "ml/boost/internal/flat_forest.h"
#include "ml/boost/internal/stages.h"
#include "ml/core/checks.h"
#include "ml/core/random.h"

namespace rudivir::ml {

namespace {

double mean_log_loss(const Matrix& f, const ClassTable& table) {
  const std::size_t n = f.rows;
  double sum = 0.0;
  if (table.n_classes() == 2) {
    for (std::size_t i = 0; i < n; ++i) {
      // The clamp keeps both logarithms finite: a row of the second class with p = 0 costs
      // -log(1e-15), about 34.5, not infinity. The upper bound stays below 1 because log(1 - p) is
      // taken too.
      const double p = std::clamp(sigmoid(f(i, 0)), 1e-15, 0.999999999999999);
      const double yi = table.codes[i] == 1 ? 1.0 : 0.0;
      sum += -(yi * std::log(p) + (1.0 - yi) * std::log(1.0 - p));
    }
  } else {
    std::vector<double> p(f.cols);
    for (std::size_t i = 0; i < n; ++i) {
      softmax_row(f.row(i), p);
      sum += -std::log(std::clamp(p[table.codes[i]], 1e-15, 1.0));
    }
  }
  return sum / static_cast<double>(n);
}

// Entry k holds the trees of score column k, the index predict_proba relies on.
std::vector<boost_internal::FlatForest> laid_out(const std::vector<std::vector<FittedDecisionTreeRegressor>>& trees) {
  std::vector<boost_internal::FlatForest> out;
  out.reserve(trees.size());
  for (const auto& column : trees) out.push_back(boost_internal::FlatForest::of(column));
  return out;
}

}  // namespace

std::expected<GradientBoostingClassifierModel, MlError> GradientBoostingClassifier::fit(MatrixView x,
                                                                                         VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(ok.error());
  if (auto ok = boost_internal::check_finite_param("learning_rate", learning_rate); !ok)
    return std::unexpected(ok.error());

  const std::size_t n = x.rows;
  const ClassTable table = class_table_of(y);
  const std::size_t k_classes = table.n_classes();
  const std::size_t c_cols = table.n_columns();
  ChaChaRng rng = seeded_rng(random_state);

  GradientBoostingClassifierModel model;
  model.init_scores = initial_scores(table);
  model.classes = table.classes;
  model.learning_rate = learning_rate;
  model.n_features = x.cols;
  model.trees.resize(c_cols);

  Matrix f = boost_internal::repeated_rows(n, model.init_scores);

  const std::size_t m = boost_internal::stage_row_count(subsample, n);
  boost_internal::StageTrees stage_trees({max_depth, min_samples_split, 1}, x, subsample, m);
  std::vector<double> residuals(n);
  std::vector<double> p(c_cols);

  for (std::uint64_t stage = 0; stage < n_estimators; ++stage) {
    for (std::size_t k = 0; k < c_cols; ++k) {
      for (std::size_t i = 0; i < n; ++i) {
        if (k_classes == 2) {
          residuals[i] = (table.codes[i] == 1 ? 1.0 : 0.0) - sigmoid(f(i, 0));
        } else {
          // Softmax is taken anew for each column, because f(i, k) moves before column k + 1 is
          // fitted. From equal scores over three classes, a row of code 0 has residual 1 - 1/3 =
          // 2/3 in column 0.
          softmax_row(f.row(i), p);
          residuals[i] = (table.codes[i] == k ? 1.0 : 0.0) - p[k];
        }
      }
      auto tree = stage_trees.fit(residuals, rng);
      if (!tree) return std::unexpected(std::move(tree.error()));
      auto predicted = tree->predict(x);
      if (!predicted) return std::unexpected(std::move(predicted.error()));
      for (std::size_t i = 0; i < n; ++i) f(i, k) += learning_rate * (*predicted)[i];
      // The move comes last, since predict above still needs the tree.
      model.trees[k].push_back(std::move(*tree));
    }
    if (auto ok = boost_internal::check_finite_scores(f.data, stage + 1, boost_internal::kClassifierRemedy); !ok)
      return std::unexpected(std::move(ok.error()));
    // Stages count from 0, so a value of 5 first tests the loss after the sixth stage. That
    // stage's trees are already stored and stay in the model.
    if (early_stop_after && stage >= *early_stop_after && mean_log_loss(f, table) < tol) break;
  }
  model.flat = std::make_shared<const std::vector<boost_internal::FlatForest>>(laid_out(model.trees));
  return model;
}

std::expected<Matrix, MlError> GradientBoostingClassifierModel::predict_proba(MatrixView x) const {
  if (auto ok = boost_internal::check_features(n_features, x); !ok) return std::unexpected(ok.error());
  const std::size_t c_cols = init_scores.size();
  Matrix scores = boost_internal::repeated_rows(x.rows, init_scores);
  using Forests = std::vector<boost_internal::FlatForest>;
  // Stays empty when fit's layout exists; otherwise it must outlive the loop, as `forests` refers
  // to it.
  const Forests own = flat ? Forests{} : laid_out(trees);
  const Forests& forests = flat ? *flat : own;
  for (std::size_t k = 0; k < c_cols; ++k) {
    // Scores lie row by row, so column k starts at offset k and steps by c_cols: with three
    // columns, column 1 fills entries 1, 4, 7.
    forests[k].accumulate(x, [&](std::size_t) { return learning_rate; }, scores.data.data() + k, c_cols);
  }
  return scores_to_probabilities(scores, classes.size());
}

std::expected<std::vector<double>, MlError> GradientBoostingClassifierModel::predict(MatrixView x) const {
  return labels_of(predict_proba(x), classes);
}

}  // namespace rudivir::ml
