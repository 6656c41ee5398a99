/*
 * Trains and applies two-level stacks of CART trees. Fitting fills one meta column per base tree
 * with predictions for held-out folds, refits each base tree on all rows, and then fits the final
 * tree on the meta matrix. Prediction rebuilds the same column layout from the refitted trees and
 * hands it to the final tree. The regressor and the classifier share this path and differ in the
 * tree factory, the target check and the class list the classifier records.
 */
#include "ml/ensemble/stacking.h"

#include <algorithm>
#include <string>

#include "ml/core/checks.h"
#include "ml/ensemble/internal/draws.h"
#include "ml/ensemble/internal/members.h"
#include "ml/selection/kfold.h"

namespace rudivir::ml {
namespace {

using ensemble_internal::checked_product;
using ensemble_internal::gather;
using ensemble_internal::gather_rows;
using ensemble_internal::sized_vector;

// The order of the checks decides which error a caller sees when several apply; name only prefixes
// the messages.
std::expected<void, MlError> check_setup(const char* name, MatrixView x, VectorView y,
                                         const std::vector<TreeSpec>& estimators, std::uint64_t cv) {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (estimators.empty()) {
    return std::unexpected(MlError::invalid_input(std::string(name) + " requires at least one base estimator"));
  }
  if (cv < 2) return std::unexpected(MlError::invalid_parameter("cv", "must be >= 2"));
  // With the cv check above, this keeps min(rows, cv) in fit_stack at 2 or more, so a fold always
  // leaves rows to train on.
  if (x.rows < 2) return std::unexpected(MlError::invalid_input(std::string(name) + " requires at least 2 samples"));
  return {};
}

// The meta-learner's input: one column per base tree, then X's columns with passthrough.
struct MetaMatrix {
  Matrix values;
  std::size_t trees;

  // Copies only the passthrough columns; the caller must fill the first n_trees columns. With 3
  // trees and 4 columns passed through the width is 7 and X's column 0 lands in column 3. Fitting
  // and predicting both build the matrix here, which keeps the columns in the same places.
  MetaMatrix(MatrixView x, std::size_t n_trees, bool passthrough) : trees(n_trees) {
    const std::size_t width = n_trees + (passthrough ? x.cols : 0);
    values.rows = x.rows;
    values.cols = width;
    values.data = sized_vector<double, MatrixStorage::allocator_type>(checked_product(x.rows, width));
    if (!passthrough) return;
    for (std::size_t i = 0; i < x.rows; ++i)
      for (std::size_t j = 0; j < x.cols; ++j) values(i, n_trees + j) = x(i, j);
  }
};

// Fits the out-of-fold meta-features, the refitted base trees and the final tree.
template <typename Model, typename MakeTree>
std::expected<Model, MlError> fit_stack(MatrixView x, VectorView y, const std::vector<TreeSpec>& estimators,
                                        const TreeSpec& final_estimator, std::uint64_t cv, bool passthrough,
                                        MakeTree&& make_tree) {
  const std::size_t n = x.rows;
  // The fold count is capped at the row count: cv = 5 on 3 rows gives 3 folds, each holding out
  // one row.
  const auto folds = KFold(static_cast<std::size_t>(std::min<std::uint64_t>(n, cv))).split(n);
  if (!folds) return std::unexpected(folds.error());
  MetaMatrix meta(x, estimators.size(), passthrough);
  for (std::size_t j = 0; j < estimators.size(); ++j) {
    const auto tree_config = make_tree(estimators[j]);
    for (const Fold& fold : *folds) {
      const Matrix train_x = gather_rows(x, fold.train);
      const std::vector<double> train_y = gather(y, fold.train);
      // The tree sees only rows outside the fold, so no row's meta-feature comes from a tree that
      // was trained on that row's target. In-sample predictions would look better than the base
      // trees are on new rows, and the final tree would lean on them too heavily.
      auto tree = tree_config.fit(train_x.view(), VectorView::of(train_y));
      if (!tree) return std::unexpected(std::move(tree.error()));
      const Matrix test_x = gather_rows(x, fold.test);
      auto predictions = tree->predict(test_x.view());
      if (!predictions) return std::unexpected(std::move(predictions.error()));
      // Predictions follow the order of fold.test, so each is written back to its original row.
      // The test parts cover every row once between them, which fills column j completely.
      for (std::size_t t = 0; t < fold.test.size(); ++t) meta.values(fold.test[t], j) = (*predictions)[t];
    }
  }
  Model model;
  // The fold trees are dropped and these, fitted on all rows, are kept. Their order must stay that
  // of estimators, because column j of the meta matrix stands for tree j at prediction time too.
  for (const TreeSpec& spec : estimators) {
    auto tree = make_tree(spec).fit(x, y);
    if (!tree) return std::unexpected(std::move(tree.error()));
    model.base_trees.push_back(std::move(*tree));
  }
  // The meta matrix keeps the original row order, so y is used as it is.
  auto final_tree = make_tree(final_estimator).fit(meta.values.view(), y);
  if (!final_tree) return std::unexpected(std::move(final_tree.error()));
  model.final_tree = std::move(*final_tree);
  model.passthrough = passthrough;
  model.n_features = x.cols;
  return model;
}

template <typename Model>
std::expected<std::vector<double>, MlError> predict_stack(const Model& model, MatrixView x) {
  // An exact match is required, because the base trees and any passthrough columns both read x by
  // position.
  if (auto ok = ensemble_internal::check_width(model.n_features, x); !ok) return std::unexpected(ok.error());
  MetaMatrix meta(x, model.base_trees.size(), model.passthrough);
  for (std::size_t j = 0; j < model.base_trees.size(); ++j) {
    auto predictions = model.base_trees[j].predict(x);
    if (!predictions) return std::unexpected(std::move(predictions.error()));
    for (std::size_t i = 0; i < x.rows; ++i) meta.values(i, j) = (*predictions)[i];
  }
  return model.final_tree.predict(meta.values.view());
}

}  // namespace

std::expected<StackingRegressorModel, MlError> StackingRegressor::fit(MatrixView x, VectorView y) const {
  // This check precedes the setup checks, so its error wins over an empty estimator list or a bad
  // cv.
  if (auto ok = check_continuous_target(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_setup("StackingRegressor", x, y, estimators, cv); !ok) return std::unexpected(ok.error());
  return fit_stack<StackingRegressorModel>(x, y, estimators, final_estimator, cv, passthrough, regression_tree);
}

std::expected<std::vector<double>, MlError> StackingRegressorModel::predict(MatrixView x) const {
  return predict_stack(*this, x);
}

std::expected<StackingClassifierModel, MlError> StackingClassifier::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_setup("StackingClassifier", x, y, estimators, cv); !ok) return std::unexpected(ok.error());
  auto model =
      fit_stack<StackingClassifierModel>(x, y, estimators, final_estimator, cv, passthrough, classification_tree);
  if (!model) return model;
  // Recorded after fitting because the trees deal in label values themselves; predict returns the
  // final tree's output without consulting this list.
  model->classes = ClassLabels::of(y);
  model->n_classes = model->classes.size();
  return model;
}

std::expected<std::vector<double>, MlError> StackingClassifierModel::predict(MatrixView x) const {
  return predict_stack(*this, x);
}

std::expected<double, MlError> StackingClassifierModel::score(MatrixView x, VectorView y) const {
  auto predictions = predict(x);
  if (!predictions) return std::unexpected(std::move(predictions.error()));
  return accuracy(*predictions, y);
}

}  // namespace rudivir::ml
