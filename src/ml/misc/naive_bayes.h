// The naive Bayes classifiers: Gaussian (one normal per class and feature, a
// variance floor scaled by the largest variance), multinomial (smoothed feature
// counts) and Bernoulli (presence and absence of each binarised feature). Labels
// are truncated to integers; ties go to the smaller label; a row whose every
// score is NaN or −inf predicts 0.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedGaussianNB {
  std::vector<double> log_priors;
  std::vector<std::int64_t> classes;
  Matrix means;      // n_classes x n_features
  Matrix variances;  // population variances plus the floor
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct FittedMultinomialNB {
  std::vector<double> log_priors;
  std::vector<std::int64_t> classes;
  std::vector<std::uint64_t> class_counts;
  Matrix feature_log_probs;
  Matrix feature_counts;
  std::size_t n_features = 0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct FittedBernoulliNB {
  std::optional<double> binarize;
  std::vector<double> log_priors;
  std::vector<std::int64_t> classes;
  std::vector<std::uint64_t> class_counts;
  Matrix feature_log_probs;
  Matrix feature_counts;  // of the binarised values
  std::size_t n_features = 0;
  double alpha = 1.0;

  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct GaussianNB {
  double var_smoothing = 1e-9;

  // check_consistent_length; var_smoothing not >= 0: InvalidParameter.
  std::expected<FittedGaussianNB, MlError> fit(MatrixView x, VectorView y) const;
};

struct BernoulliNB {
  std::optional<double> binarize = 0.0;  // values above it count as 1, others 0
  double alpha = 1.0;
  bool learn_class_prior = true;

  // check_consistent_length; alpha not >= 0: InvalidParameter. alpha 0 keeps
  // −inf log probabilities (NaN scores, so such classes cannot win).
  std::expected<FittedBernoulliNB, MlError> fit(MatrixView x, VectorView y) const;
};

struct MultinomialNB {
  double alpha = 1.0;
  bool learn_class_prior = true;

  // check_consistent_length; alpha not >= 0: InvalidParameter.
  std::expected<FittedMultinomialNB, MlError> fit(MatrixView x, VectorView y) const;
};

}  // namespace rudivir::ml
