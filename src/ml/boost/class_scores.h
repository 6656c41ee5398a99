// The class handling of the boosting classifiers: labels truncated toward zero to
// 64-bit integers form the classes (ascending; 3.7 and 3.2 are one class), one
// raw-score column per class or a single column for two classes, log-prior
// initial scores, and the sigmoid or softmax that turns scores into probabilities.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/core/uninitialized_allocator.h"

namespace rudivir::ml {

struct ClassTable {
  std::vector<std::int64_t> classes;
  // The class index of every training sample (sized, then written in full).
  std::vector<std::size_t, UninitializedAllocator<std::size_t>> codes;

  std::size_t n_classes() const { return classes.size(); }
  // 1 for two classes (the score of the second), else one per class.
  std::size_t n_columns() const { return classes.size() == 2 ? 1 : classes.size(); }
};

ClassTable class_table_of(VectorView y);

// Two classes: the log-odds of the second; otherwise the log of each class prior
// (floored at 1e-15).
std::vector<double> initial_scores(const ClassTable& table);

inline double sigmoid(double s) { return 1.0 / (1.0 + std::exp(-s)); }

// The softmax of one row into `out` (NaN entries are ignored by the maximum).
void softmax_row(std::span<const double> scores, std::span<double> out);
// Entry k of the row's softmax, the same bits as softmax_row's out[k], with no
// room for the others.
double softmax_at(std::span<const double> scores, std::size_t k);

// n x K probabilities from n x C raw scores: the pair (1 - sigmoid, sigmoid) for
// two classes, the row-wise softmax otherwise.
Matrix scores_to_probabilities(const Matrix& scores, std::size_t n_classes);

// The class of the largest probability per row (the last on ties), as a float.
std::vector<double> labels_of(const Matrix& probabilities, std::span<const std::int64_t> classes);
// The same on a predict_proba result; an error passes through.
std::expected<std::vector<double>, MlError> labels_of(std::expected<Matrix, MlError> probabilities,
                                                      std::span<const std::int64_t> classes);

}  // namespace rudivir::ml
