// The data explorer's statistics: linear-interpolation quantiles, population
// moments, Pearson and Spearman matrices, Cramér's V, a Gaussian kernel density
// on a fixed 100-point grid and duplicate-row detection by bit patterns.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml::explorer {

inline constexpr double kEps = 2.220446049250313e-16;

// Of ascending sorted values; empty: InvalidInput; p outside [0, 1] or NaN:
// InvalidParameter `p`.
std::expected<double, MlError> quantile(std::span<const double> sorted, double p);
// Absent below 3 (skewness) or 4 (kurtosis) values or for a spread below eps.
std::optional<double> skewness(std::span<const double> values);
std::optional<double> kurtosis(std::span<const double> values);  // excess

// Fewer than 2 rows: InvalidInput. No value is skipped: a NaN column gives NaN
// coefficients off the diagonal; a constant column gives 0.
std::expected<Matrix, MlError> pearson_correlation(MatrixView x);
// 1-based ranks, ties (within eps) sharing their mean rank; NaN sorts last and
// forms runs of its own.
std::vector<double> average_ranks(std::span<const double> column);
std::expected<Matrix, MlError> spearman_correlation(MatrixView x);
// Over the shorter length, values rounded half away from zero.
double cramers_v(std::span<const double> a, std::span<const double> b);

struct Density {
  std::vector<double> grid;     // 100 points
  std::vector<double> density;  // 100 values
  double bandwidth = 0.0;
};
Density kernel_density(std::span<const double> values, std::optional<double> spread, std::optional<double> lo,
                       std::optional<double> hi);

// Rows equal (bit for bit) to an earlier row, ascending.
std::vector<std::size_t> find_duplicate_rows(MatrixView x);

}  // namespace rudivir::ml::explorer
