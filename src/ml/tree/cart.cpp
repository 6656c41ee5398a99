#include "ml/tree/cart.h"

#include <algorithm>
#include <string>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/saturating_cast.h"
#include "ml/tree/internal/grower.h"

namespace rudivir::ml {
namespace {

constexpr std::size_t kPredictChunk = 2048;

std::string features_text(std::size_t n) { return std::to_string(n) + " features"; }

template <typename Fitted>
std::expected<std::vector<double>, MlError> predict_rows(const Fitted& model, MatrixView x) {
  if (x.cols != model.n_features) {
    return std::unexpected(MlError::dimension_mismatch(features_text(model.n_features), features_text(x.cols)));
  }
  std::vector<double> out(x.rows);
  // Rows are independent: chunks of them run on the pool, each row's answer in its own slot.
  parallel::for_each_chunk(x.rows, kPredictChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      out[i] = model.predict_row(x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride, x.col_stride);
    }
  });
  return out;
}

std::vector<double> contiguous(VectorView y) {
  std::vector<double> out(y.size);
  for (std::size_t i = 0; i < y.size; ++i) out[i] = y[i];
  return out;
}

}  // namespace

std::expected<std::vector<double>, MlError> FittedDecisionTreeRegressor::predict(MatrixView x) const {
  return predict_rows(*this, x);
}

std::expected<std::vector<double>, MlError> FittedDecisionTreeClassifier::predict(MatrixView x) const {
  return predict_rows(*this, x);
}

std::expected<FittedDecisionTreeRegressor, MlError> DecisionTreeRegressor::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<double> targets = contiguous(y);
  const tree_internal::GrowLimits limits{max_depth.value_or(kDefaultTreeDepth), min_samples_split, split_floor};
  return FittedDecisionTreeRegressor{tree_internal::grow_regression_tree(x, targets, limits), x.cols};
}

std::expected<FittedDecisionTreeClassifier, MlError> DecisionTreeClassifier::fit(MatrixView x, VectorView y) const {
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::int64_t> truncated(y.size);
  for (std::size_t i = 0; i < y.size; ++i) truncated[i] = saturating_cast<std::int64_t>(y[i]);
  std::vector<std::int64_t> classes = truncated;
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  std::vector<std::size_t> labels(y.size);
  for (std::size_t i = 0; i < y.size; ++i) {
    labels[i] = static_cast<std::size_t>(std::lower_bound(classes.begin(), classes.end(), truncated[i]) -
                                         classes.begin());
  }
  std::vector<double> class_values(classes.size());
  for (std::size_t c = 0; c < classes.size(); ++c) class_values[c] = static_cast<double>(classes[c]);
  const tree_internal::GrowLimits limits{max_depth.value_or(kDefaultTreeDepth), min_samples_split, 0};
  return FittedDecisionTreeClassifier{tree_internal::grow_classification_tree(x, labels, class_values, limits), x.cols,
                                      classes.size()};
}

}  // namespace rudivir::ml
