// Cross decomposition for one target: PLS regression, PLS canonical and CCA share
// a NIPALS fit that extracts n_components weight directions of the centred (and
// optionally scaled) features, deflating features and target after each one. They
// differ in whether scores are normalised and in how the target is deflated.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

struct FittedCrossDecomposition {
  Matrix x_weights;                 // p x k, column c the unit weight vector of component c
  std::vector<double> y_weights;    // k, the sign of each y loading (the loading itself when tiny)
  Matrix x_loadings;                // p x k
  std::vector<double> y_loadings;   // k
  std::vector<double> x_mean;       // p
  std::vector<double> x_std;        // p, 1.0 where not scaled or below 1e-15
  double y_mean = 0.0;
  double y_std = 1.0;
  std::uint64_t n_iter = 0;         // iterations of the last component

  // y_mean + y_std · T·q with the scores T = Xs·W·pinv(PᵀW), which reproduces the
  // fit's own deflated scores of every component (a zero component drops out).
  // check_finite first; another width: DimensionMismatch "{} features".
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const;
};

// The shared fit. n_components 0: "must be >= 1"; above p: "must be <= n_features
// ({p}), got {k}".
std::expected<FittedCrossDecomposition, MlError> fit_cross_decomposition(MatrixView x, VectorView y,
                                                                         std::uint64_t n_components,
                                                                         std::uint64_t max_iter, double tol,
                                                                         bool scale, bool unit_scores,
                                                                         bool canonical_deflation);

// PLSRegression and PLSCanonical.
struct PlsConfig {
  std::uint64_t n_components = 2;
  std::uint64_t max_iter = 500;
  double tol = 1e-6;
  bool scale = true;
};

struct CcaConfig {
  std::uint64_t n_components = 2;
  std::uint64_t max_iter = 500;
  double tol = 1e-6;
};

// Regression deflation, raw scores.
std::expected<FittedCrossDecomposition, MlError> fit_pls_regression(const PlsConfig& config, MatrixView x,
                                                                    VectorView y);
// Canonical deflation, raw scores.
std::expected<FittedCrossDecomposition, MlError> fit_pls_canonical(const PlsConfig& config, MatrixView x,
                                                                   VectorView y);
// Always scaled, unit scores, canonical deflation.
std::expected<FittedCrossDecomposition, MlError> fit_cca(const CcaConfig& config, MatrixView x, VectorView y);

}  // namespace rudivir::ml
