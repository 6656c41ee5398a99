// Linear and quadratic discriminant analysis: Gaussian class models with one
// pooled covariance (linear scores from the pooled pseudo-inverse) or one
// covariance per class (probabilities from per-class pseudo-inverses and
// log-determinants). Labels are truncated to integers to form the classes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedLinearDiscriminant {
  std::vector<std::int64_t> classes;
  std::vector<double> priors;
  Matrix means;       // n_classes x n_features
  std::vector<double> xbar;
  Matrix scalings;    // n_components x n_features, strongest first
  Matrix coef;        // n_classes x n_features
  std::vector<double> intercept;
  std::size_t n_features = 0;

  // X·coefᵀ + intercept; another width: DimensionMismatch "{} features".
  std::expected<Matrix, MlError> decision_scores(MatrixView x) const;
  // The class of the largest score, ties to the higher label.
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct FittedQuadraticDiscriminant {
  std::vector<std::int64_t> classes;
  std::vector<double> priors;
  Matrix means;
  std::vector<Matrix> covariances;
  std::vector<Matrix> precisions;
  std::vector<double> log_dets;  // -inf where the determinant is not positive
  std::size_t n_features = 0;

  std::expected<Matrix, MlError> predict_proba(MatrixView x) const;
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

struct LinearDiscriminantAnalysis {
  std::optional<std::uint64_t> n_components;
  std::optional<double> shrinkage;

  // check_consistent_length; fewer than 2 classes: InvalidInput "LDA requires at
  // least 2 classes"; one sample per class leaves no degrees of freedom for the
  // pooled covariance: LinearAlgebra.
  std::expected<FittedLinearDiscriminant, MlError> fit(MatrixView x, VectorView y) const;
};

struct QuadraticDiscriminantAnalysis {
  double reg_param = 0.0;

  // check_consistent_length; fewer than 2 classes: InvalidInput "QDA requires at
  // least 2 classes".
  std::expected<FittedQuadraticDiscriminant, MlError> fit(MatrixView x, VectorView y) const;
};

}  // namespace rudivir::ml
