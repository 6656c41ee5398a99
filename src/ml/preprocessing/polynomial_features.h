// PolynomialFeatures: every monomial of the input columns up to a degree (only
// products of distinct columns with interaction_only), in depth-first order, the
// constant column first when include_bias. The output width is counted before any
// term is built and capped at 2^20 columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

inline constexpr std::uint64_t kMaxPolynomialColumns = std::uint64_t{1} << 20;

// (feature index, power >= 1), features strictly increasing; empty = the bias.
using PolynomialTerm = std::vector<std::pair<std::size_t, std::size_t>>;

// The number of output columns, or nothing when it does not fit 64 bits.
std::optional<std::uint64_t> polynomial_column_count(std::size_t n_features, std::size_t degree,
                                                     bool interaction_only, bool include_bias);

struct PolynomialFeaturesModel {
  std::vector<PolynomialTerm> terms;
  std::size_t n_features_in = 0;
  std::size_t degree = 2;
  bool interaction_only = false;
  bool include_bias = true;

  // Per term, the earlier column it extends (the term with its last power one
  // lower; kNoColumn for a first power of the bias-less list or the bias) and the
  // input column it multiplies by (kNoColumn for the bias). Built by fit (and
  // build_chain); empty when a term has no earlier column to extend.
  static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);
  std::vector<std::size_t> chain_parent;
  std::vector<std::size_t> chain_feature;

  // Each output value is the product of the term's integer powers: with the
  // chain, an earlier column times one input value (one product per value);
  // without it, the powers by binary exponentiation. An output too large to
  // address throws std::bad_alloc, as a failed allocation would, before
  // anything is allocated.
  std::expected<Matrix, MlError> transform(MatrixView x) const;
  // The same, written row-major into out (rows x terms.size() doubles, any prior
  // contents); a column-count mismatch writes nothing.
  std::expected<void, MlError> transform_into(MatrixView x, double* out) const;
  // Fills the chain from the terms, for a term list assembled elsewhere.
  void build_chain();

 private:
  void transform_by_powers(MatrixView x, double* out) const;
};

struct PolynomialFeatures {
  std::size_t degree = 2;
  bool interaction_only = false;
  bool include_bias = true;

  // Only the column count of x is used. degree 0 and more than 2^20 output
  // columns are refused under `degree`.
  std::expected<PolynomialFeaturesModel, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
