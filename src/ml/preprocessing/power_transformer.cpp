#include "ml/preprocessing/power_transformer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_exp.h"
#include "ml/core/vector_loop.h"
#include "ml/preprocessing/internal/columns.h"
#include "ml/preprocessing/internal/moments.h"

namespace rudivir::ml {

namespace {

constexpr double kLambdaEpsilon = 1e-10;

double apply(PowerMethod method, double x, double lambda) {
  return method == PowerMethod::BoxCox ? box_cox(x, lambda) : yeo_johnson(x, lambda);
}

// The part of the likelihood that does not depend on the exponent: the sum of
// ln x (Box-Cox) or of sign(x) ln(|x| + 1) (Yeo-Johnson; -0.0 counts negative).
double jacobian_sum(PowerMethod method, std::span<const double> column) {
  double sum = 0.0;
  if (method == PowerMethod::BoxCox) {
    for (const double v : column) sum += std::log(v);
  } else {
    for (const double v : column) sum += (std::signbit(v) ? -1.0 : 1.0) * std::log1p(std::abs(v));
  }
  return sum;
}

// One column prepared for the exponent search: the logarithm of each value's
// base (ln(|x| + 1) for Yeo-Johnson, ln x for Box-Cox) and the value's side
// (-1 for a negative Yeo-Johnson value, +1 otherwise). With c the exponent of
// the value's side (lambda, or 2 - lambda on the negative side), the transform
// is side·ln b when |c| < 1e-10 and side·(b^c − 1)/c otherwise, with
// b^c = exp(c ln b): one exponential per value, taken many values at a time.
struct SearchColumn {
  std::vector<double> logs;
  std::vector<double> sides;
};

SearchColumn prepare(PowerMethod method, std::span<const double> column) {
  SearchColumn out{std::vector<double>(column.size()), std::vector<double>(column.size(), 1.0)};
  for (std::size_t i = 0; i < column.size(); ++i) {
    const double v = column[i];
    if (method == PowerMethod::BoxCox) {
      out.logs[i] = std::log(v);
    } else {
      out.sides[i] = v < 0.0 ? -1.0 : 1.0;
      out.logs[i] = std::log1p(std::abs(v));
    }
  }
  return out;
}

// Values per block: exponents, exponentials and transforms of a block stay in
// the first-level cache.
constexpr std::size_t kSearchBlock = 512;

// out[i] = the exponent of value i's side times its log, for i below n.
RUDIVIR_VECTOR_LOOP void exponents(const double* __restrict logs, const double* __restrict sides, std::size_t n,
                                   double positive, double negative, double* __restrict out) {
  std::size_t i = 0;
  for (; i + kLaneCount <= n; i += kLaneCount) {
    Lanes side, log;
    std::memcpy(&side, sides + i, sizeof side);
    std::memcpy(&log, logs + i, sizeof log);
    const Lanes exponent = side > 0 ? Lanes{} + positive : Lanes{} + negative;
    const Lanes product = exponent * log;
    std::memcpy(out + i, &product, sizeof product);
  }
  for (; i < n; ++i) out[i] = (sides[i] > 0 ? positive : negative) * logs[i];
}

// values[i] holds b^c on entry and the transformed value on return (the division
// by c as a product with its reciprocal, taken once per side); value i is added
// to lane i mod 4 of `sum` (four partial sums, combined in a fixed order by the
// caller; n is a multiple of 4 except in a column's last block).
RUDIVIR_VECTOR_LOOP void transforms(const double* __restrict logs, const double* __restrict sides, std::size_t n,
                                    double positive, double negative, bool positive_log, bool negative_log,
                                    double* __restrict values, double* __restrict sum) {
  const double positive_inverse = 1.0 / positive, negative_inverse = 1.0 / negative;
  auto one = [&](std::size_t i) {
    const bool up = sides[i] > 0;
    const double inverse = up ? positive_inverse : negative_inverse;
    const bool log_form = up ? positive_log : negative_log;
    return log_form ? sides[i] * logs[i] : sides[i] * ((values[i] - 1.0) * inverse);
  };
  const LaneMask positive_mask = LaneMask{} - (positive_log ? 1 : 0);
  const LaneMask negative_mask = LaneMask{} - (negative_log ? 1 : 0);
  Lanes lanes;
  std::memcpy(&lanes, sum, sizeof lanes);
  std::size_t i = 0;
  for (; i + kLaneCount <= n; i += kLaneCount) {
    Lanes side, log, power;
    std::memcpy(&side, sides + i, sizeof side);
    std::memcpy(&log, logs + i, sizeof log);
    std::memcpy(&power, values + i, sizeof power);
    const LaneMask up = side > 0;
    const Lanes inverse = up ? Lanes{} + positive_inverse : Lanes{} + negative_inverse;
    const LaneMask log_form = up ? positive_mask : negative_mask;
    const Lanes y = log_form ? side * log : side * ((power - 1.0) * inverse);
    std::memcpy(values + i, &y, sizeof y);
    lanes += y;
  }
  std::memcpy(sum, &lanes, sizeof lanes);
  for (; i < n; ++i) {
    const double y = one(i);
    values[i] = y;
    sum[i % kLaneCount] += y;
  }
}

// Σ (v_i − mean)² in four partial sums (lane i mod 4), combined in a fixed order.
RUDIVIR_VECTOR_LOOP double squared_deviations(const double* __restrict values, std::size_t n, double mean) {
  Lanes lanes = {};
  std::size_t i = 0;
  for (; i + kLaneCount <= n; i += kLaneCount) {
    Lanes v;
    std::memcpy(&v, values + i, sizeof v);
    const Lanes dev = v - mean;
    lanes += dev * dev;
  }
  double part[kLaneCount];
  std::memcpy(part, &lanes, sizeof part);
  for (; i < n; ++i) {
    const double dev = values[i] - mean;
    part[i % kLaneCount] += dev * dev;
  }
  return (part[0] + part[1]) + (part[2] + part[3]);
}

// (m/2) ln(population variance of the transformed column, two passes) minus
// (lambda - 1) times the Jacobian sum; +inf without variance. The sums run in
// four lanes, so their bits depend on the column only.
double search_nll(PowerMethod method, const SearchColumn& c, double lambda, double jacobian,
                  std::vector<double>& buffer) {
  const std::size_t m = c.logs.size();
  buffer.resize(m);
  const double positive = lambda;
  const double negative = method == PowerMethod::BoxCox ? lambda : 2.0 - lambda;
  const bool positive_log = std::abs(lambda) < kLambdaEpsilon;
  const bool negative_log = method == PowerMethod::BoxCox ? positive_log : std::abs(lambda - 2.0) < kLambdaEpsilon;
  double lanes[kLaneCount] = {};
  for (std::size_t lo = 0; lo < m; lo += kSearchBlock) {
    const std::size_t len = std::min(kSearchBlock, m - lo);
    double* block = buffer.data() + lo;
    exponents(c.logs.data() + lo, c.sides.data() + lo, len, positive, negative, block);
    vector_exp_in_place(block, len);
    // kSearchBlock is a multiple of the lane count, so lane i mod 4 is the same
    // inside and outside the block.
    transforms(c.logs.data() + lo, c.sides.data() + lo, len, positive, negative, positive_log, negative_log, block,
               lanes);
  }
  const double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  const double mean = sum / static_cast<double>(m);
  const double var = squared_deviations(buffer.data(), m, mean) / static_cast<double>(m);
  if (var <= 0.0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(m) / 2.0 * std::log(var) - (lambda - 1.0) * jacobian;
}

// The exponent of one column: coarse grid, then the fine grid around its winner
// competing with the coarse minimum. The first of equal minima wins; NaN never.
double best_lambda(PowerMethod method, std::span<const double> column) {
  // Equal values have no variance under any exponent; rounding in the mean would
  // otherwise leave a residue of about 1e-32 for the search to chase.
  if (std::all_of(column.begin(), column.end(), [&](double v) { return v == column[0]; })) return 1.0;
  const double jacobian = jacobian_sum(method, column);
  const SearchColumn prepared = prepare(method, column);
  std::vector<double> buffer;
  double best = 1.0;
  double best_value = std::numeric_limits<double>::infinity();
  auto consider = [&](double lambda) {
    const double value = search_nll(method, prepared, lambda, jacobian, buffer);
    if (value < best_value) {
      best_value = value;
      best = lambda;
    }
  };
  for (double lambda = -5.0; lambda <= 5.0; lambda += 0.1) consider(lambda);
  const double centre = best;
  for (double lambda = centre - 0.1; lambda <= centre + 0.1; lambda += 0.01) consider(lambda);
  return best;
}

}  // namespace

std::optional<PowerMethod> power_method_from_text(std::string_view text) {
  if (text == "yeo-johnson") return PowerMethod::YeoJohnson;
  if (text == "box-cox") return PowerMethod::BoxCox;
  return std::nullopt;
}

double yeo_johnson(double x, double lambda) {
  if (x >= 0.0) {
    if (std::abs(lambda) < kLambdaEpsilon) return std::log1p(x);
    return (std::pow(x + 1.0, lambda) - 1.0) / lambda;
  }
  if (std::abs(lambda - 2.0) < kLambdaEpsilon) return -std::log1p(-x);
  return -(std::pow(1.0 - x, 2.0 - lambda) - 1.0) / (2.0 - lambda);
}

double box_cox(double x, double lambda) {
  if (std::abs(lambda) < kLambdaEpsilon) return std::log(x);
  return (std::pow(x, lambda) - 1.0) / lambda;
}

double yeo_johnson_nll(std::span<const double> column, double lambda) {
  std::vector<double> buffer;
  return search_nll(PowerMethod::YeoJohnson, prepare(PowerMethod::YeoJohnson, column), lambda,
                    jacobian_sum(PowerMethod::YeoJohnson, column), buffer);
}

double box_cox_nll(std::span<const double> column, double lambda) {
  std::vector<double> buffer;
  return search_nll(PowerMethod::BoxCox, prepare(PowerMethod::BoxCox, column), lambda,
                    jacobian_sum(PowerMethod::BoxCox, column), buffer);
}

std::expected<PowerTransformerModel, MlError> PowerTransformer::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  if (method == PowerMethod::BoxCox) {
    for (std::size_t i = 0; i < x.rows; ++i)
      for (std::size_t j = 0; j < x.cols; ++j)
        if (!(x(i, j) > 0.0)) return std::unexpected(MlError::invalid_input("Box-Cox requires strictly positive values"));
  }
  const std::size_t d = x.cols;
  if (standardize && x.rows == 0) return std::unexpected(MlError::invalid_input("X has 0 samples"));
  PowerTransformerModel model{std::vector<double>(d, 1.0), std::vector<double>(d, 0.0), std::vector<double>(d, 1.0),
                              d, method, standardize};
  if (x.rows == 0) return model;
  // One column per task, copied once into contiguous memory; with standardize
  // the task also transforms its column and takes the scaler's statistics of it
  // (the scaler's rule, without its finiteness check: an exponent may overflow a
  // large value, and the statistics then say so).
  parallel::for_each(d, [&](std::size_t j) {
    std::vector<double> column = preprocessing_internal::column_of(x, j);
    const double lambda = best_lambda(method, column);
    model.lambdas[j] = lambda;
    if (!standardize) return;
    for (double& v : column) v = apply(method, v, lambda);
    preprocessing_internal::Moments moments =
        preprocessing_internal::column_moments(MatrixView::row_major(column.data(), column.size(), 1));
    model.mean[j] = moments.mean[0];
    model.std[j] = moments.scale[0];
  });
  return model;
}

std::expected<Matrix, MlError> PowerTransformerModel::transform(MatrixView x) const {
  if (auto ok = preprocessing_internal::check_finite_features(n_features_in, x); !ok) return std::unexpected(ok.error());
  Matrix out(x.rows, x.cols);
  const std::size_t d = x.cols;
  // A power per value is costly: chunks of rows far smaller than the other
  // element-wise loops' (each value depends on itself only).
  const std::size_t grain = std::max<std::size_t>(1, 16384 / std::max<std::size_t>(d, 1));
  parallel::for_each_chunk(x.rows, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* row = out.data.data() + i * d;
      for (std::size_t j = 0; j < d; ++j) {
        row[j] = apply(method, x(i, j), lambdas[j]);
        if (standardize) row[j] = (row[j] - mean[j]) / std[j];
      }
    }
  });
  return out;
}

}  // namespace rudivir::ml
