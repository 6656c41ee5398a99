// SimpleImputer: one fill value per column (mean, median or most frequent of the
// observed values, or a constant), optionally followed by indicator columns of
// the entries it filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class ImputeStrategy : std::uint8_t { Mean = 0, Median = 1, MostFrequent = 2, Constant = 3 };

// "mean", "median", "most_frequent", "constant"; any other text gives nothing.
std::optional<ImputeStrategy> impute_strategy_from_text(std::string_view text);

struct SimpleImputerModel {
  std::vector<double> statistics;
  double missing_values = std::numeric_limits<double>::quiet_NaN();
  std::size_t n_features_in = 0;
  bool add_indicator = false;

  // n x d, or n x 2d with the indicator columns (1.0 where an entry was filled).
  std::expected<Matrix, MlError> transform(MatrixView x) const;
  // The same, written row-major into out (rows x output_width doubles, any prior
  // contents).
  std::expected<void, MlError> transform_into(MatrixView x, double* out) const;
  std::size_t output_width() const { return add_indicator ? 2 * n_features_in : n_features_in; }
};

struct SimpleImputer {
  ImputeStrategy strategy = ImputeStrategy::Mean;
  double fill_value = 0.0;
  double missing_values = std::numeric_limits<double>::quiet_NaN();
  bool add_indicator = false;

  // Mean, median and most frequent refuse a column without observed values
  // ("all values in feature {} are missing", the lowest such column). Most
  // frequent counts bit patterns (+0.0 and -0.0 apart) and breaks ties toward the
  // smallest value (-0.0 before +0.0, NaN last).
  std::expected<SimpleImputerModel, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
