// QuantileTransformer: each column mapped through its empirical quantiles onto a
// uniform or a standard-normal scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class OutputDistribution : std::uint8_t { Uniform = 0, Normal = 1 };

// "uniform", "normal"; any other text gives nothing.
std::optional<OutputDistribution> output_distribution_from_text(std::string_view text);

// The standard-normal quantile of p by Acklam's rational approximation (three
// regions, no refinement step).
double normal_quantile(double p);

struct QuantileTransformerModel {
  std::vector<std::vector<double>> quantiles;  // per column, non-decreasing
  std::vector<double> references;              // evenly spaced in [0, 1]
  std::size_t n_features_in = 0;
  OutputDistribution output_distribution = OutputDistribution::Uniform;

  // Interpolates each value between the quantiles around it; with no quantiles
  // every value maps to 0.5 (uniform) or 0.0 (normal). Normal output clips the
  // probability to [1e-7, 0.9999999] first.
  std::expected<Matrix, MlError> transform(MatrixView x) const;
};

struct QuantileTransformer {
  std::size_t n_quantiles = 1000;
  OutputDistribution output_distribution = OutputDistribution::Uniform;

  // Finite input only; min(n_quantiles, rows) quantiles per column, the columns
  // sorted on the pool.
  std::expected<QuantileTransformerModel, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
