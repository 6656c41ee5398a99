#include "ml/preprocessing/power_transformer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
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
// base (ln(|x| + 1) for Yeo-Johnson, ln x for Box-Cox), so that every candidate
// exponent costs one exp per value: b^l = exp(l ln b), the same quantity as the
// power in the transform, computed without a pow call.
struct SearchColumn {
  std::vector<double> logs;
  std::vector<unsigned char> negative;  // Yeo-Johnson: x < 0
};

SearchColumn prepare(PowerMethod method, std::span<const double> column) {
  SearchColumn out{std::vector<double>(column.size()), std::vector<unsigned char>(column.size(), 0)};
  for (std::size_t i = 0; i < column.size(); ++i) {
    const double v = column[i];
    if (method == PowerMethod::BoxCox) {
      out.logs[i] = std::log(v);
    } else {
      out.negative[i] = v < 0.0 ? 1 : 0;
      out.logs[i] = std::log1p(std::abs(v));
    }
  }
  return out;
}

double search_value(PowerMethod method, const SearchColumn& c, std::size_t i, double lambda) {
  const double log_base = c.logs[i];
  if (method == PowerMethod::BoxCox || !c.negative[i]) {
    if (std::abs(lambda) < kLambdaEpsilon) return log_base;
    return (std::exp(lambda * log_base) - 1.0) / lambda;
  }
  if (std::abs(lambda - 2.0) < kLambdaEpsilon) return -log_base;
  return -(std::exp((2.0 - lambda) * log_base) - 1.0) / (2.0 - lambda);
}

// (m/2) ln(population variance of the transformed column, two passes) minus
// (lambda - 1) times the Jacobian sum; +inf without variance.
double search_nll(PowerMethod method, const SearchColumn& c, double lambda, double jacobian,
                  std::vector<double>& buffer) {
  const std::size_t m = c.logs.size();
  buffer.resize(m);
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    buffer[i] = search_value(method, c, i, lambda);
    sum += buffer[i];
  }
  const double mean = sum / static_cast<double>(m);
  double squares = 0.0;
  for (const double y : buffer) {
    const double dev = y - mean;
    squares += dev * dev;
  }
  const double var = squares / static_cast<double>(m);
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
  // One column per task, copied once into contiguous memory.
  parallel::for_each(d, [&](std::size_t j) {
    const std::vector<double> column = preprocessing_internal::column_of(x, j);
    model.lambdas[j] = best_lambda(method, column);
  });
  if (standardize) {
    Matrix transformed(x.rows, d);
    for (std::size_t i = 0; i < x.rows; ++i)
      for (std::size_t j = 0; j < d; ++j) transformed(i, j) = apply(method, x(i, j), model.lambdas[j]);
    // The scaler's statistics, without its finiteness check: an exponent may
    // overflow a large value, and the statistics then say so.
    preprocessing_internal::Moments moments = preprocessing_internal::column_moments(transformed.view());
    model.mean = std::move(moments.mean);
    model.std = std::move(moments.scale);
  }
  return model;
}

std::expected<Matrix, MlError> PowerTransformerModel::transform(MatrixView x) const {
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok) return std::unexpected(ok.error());
  Matrix out(x.rows, x.cols);
  const std::size_t d = x.cols;
  preprocessing_internal::for_row_chunks(x.rows, [&](std::size_t begin, std::size_t end) {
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
