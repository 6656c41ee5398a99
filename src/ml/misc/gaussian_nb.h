// Gaussian naive Bayes: each class is one independent normal distribution per
// feature; a row goes to the class with the highest log posterior. Labels are
// the targets truncated toward zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"
#include "ml/misc/naive_bayes.h"

namespace rudivir::ml {

struct GaussianNBModel {
  std::vector<double> log_priors;     // per class
  std::vector<std::int64_t> classes;  // ascending
  Matrix means;                       // classes x features
  Matrix variances;                   // classes x features, the floor included
  std::size_t n_features = 0;

  // Errors: dimension mismatch "{n_features} features" / "{columns} features".
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

// Errors: those of check_consistent_length.
std::expected<GaussianNBModel, MlError> fit_gaussian_nb(const GaussianNB& config, MatrixView x, VectorView y);

}  // namespace rudivir::ml
