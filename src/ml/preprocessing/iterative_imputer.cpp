#include "ml/preprocessing/iterative_imputer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ml/core/parallel.h"
#include "ml/preprocessing/internal/columns.h"
#include "ml/preprocessing/internal/missing.h"

namespace rudivir::ml {

namespace {

using preprocessing_internal::MissingTest;

constexpr double kRidge = 1e-8;
constexpr double kTinyPivot = 1e-15;
// Rows per partial sum of the normal equations: fixed, so the sums (reduced in
// chunk order) do not depend on the thread count.
constexpr std::size_t kGramGrain = 8192;

// Elimination with partial pivoting on [G | c] (p x (p + 1), row-major), then
// back substitution.
std::vector<double> eliminate(std::vector<double> a, std::size_t p) {
  const std::size_t w = p + 1;
  for (std::size_t k = 0; k + 1 < p; ++k) {
    std::size_t pivot = k;
    for (std::size_t r = k + 1; r < p; ++r)
      if (std::abs(a[r * w + k]) > std::abs(a[pivot * w + k])) pivot = r;
    if (pivot != k)
      for (std::size_t c = 0; c < w; ++c) std::swap(a[k * w + c], a[pivot * w + c]);
    const double diagonal = a[k * w + k];
    if (std::abs(diagonal) < kTinyPivot) continue;
    for (std::size_t r = k + 1; r < p; ++r) {
      const double f = a[r * w + k] / diagonal;
      for (std::size_t c = k; c < w; ++c) a[r * w + c] -= f * a[k * w + c];
    }
  }
  std::vector<double> coef(p, 0.0);
  for (std::size_t i = p; i-- > 0;) {
    double s = a[i * w + p];
    for (std::size_t j = i + 1; j < p; ++j) s -= a[i * w + j] * coef[j];
    coef[i] = std::abs(a[i * w + i]) > kTinyPivot ? s / a[i * w + i] : 0.0;
  }
  return coef;
}

// The ridge fit over m training rows: feature(i, out) writes row i's p feature
// values into out, target(i) gives its target.
template <typename Feature, typename Target>
RidgeSolution ridge_fit(std::size_t m, std::size_t p, Feature feature, Target target) {
  std::vector<double> x_mean(p, 0.0);
  double y_mean = 0.0;
  {
    std::vector<double> row(p);
    for (std::size_t i = 0; i < m; ++i) {
      feature(i, row.data());
      for (std::size_t k = 0; k < p; ++k) x_mean[k] += row[k];
      y_mean += target(i);
    }
    for (double& v : x_mean) v /= static_cast<double>(m);
    y_mean /= static_cast<double>(m);
  }
  // Partial [G | c] per chunk of rows, upper triangle of G only.
  const std::size_t w = p + 1;
  const std::size_t chunks = (m + kGramGrain - 1) / kGramGrain;
  std::vector<std::vector<double>> parts(chunks);
  parallel::for_each(chunks, [&](std::size_t chunk) {
    std::vector<double> sums(p * w, 0.0);
    std::vector<double> v(p);
    const std::size_t end = std::min(m, (chunk + 1) * kGramGrain);
    for (std::size_t i = chunk * kGramGrain; i < end; ++i) {
      feature(i, v.data());
      for (std::size_t k = 0; k < p; ++k) v[k] -= x_mean[k];
      const double t = target(i) - y_mean;
      for (std::size_t a = 0; a < p; ++a) {
        const double va = v[a];
        double* out = sums.data() + a * w;
        for (std::size_t b = a; b < p; ++b) out[b] += va * v[b];
        out[p] += va * t;
      }
    }
    parts[chunk] = std::move(sums);
  });
  std::vector<double> system(p * w, 0.0);
  for (const std::vector<double>& part : parts)
    for (std::size_t at = 0; at < system.size(); ++at) system[at] += part[at];
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = 0; b < a; ++b) system[a * w + b] = system[b * w + a];
    system[a * w + a] += kRidge;
  }
  RidgeSolution solution{eliminate(std::move(system), p), 0.0};
  double dot = 0.0;
  for (std::size_t k = 0; k < p; ++k) dot += x_mean[k] * solution.coefficients[k];
  solution.intercept = y_mean - dot;
  return solution;
}

// The first fill of every column from its observed values; nothing for a column
// without any.
std::vector<std::optional<double>> initial_values(MatrixView x, const MissingTest& missing, InitialFill fill) {
  std::vector<std::optional<double>> out(x.cols);
  parallel::for_each(x.cols, [&](std::size_t j) {
    std::vector<double> observed;
    for (std::size_t i = 0; i < x.rows; ++i)
      if (const double v = x(i, j); !missing(v)) observed.push_back(v);
    if (observed.empty()) return;
    if (fill == InitialFill::Mean) {
      double sum = 0.0;
      for (const double v : observed) sum += v;
      out[j] = sum / static_cast<double>(observed.size());
    } else {
      std::sort(observed.begin(), observed.end(), preprocessing_internal::total_less);
      const std::size_t k = observed.size();
      out[j] = k % 2 == 1 ? observed[k / 2] : (observed[k / 2 - 1] + observed[k / 2]) * 0.5;
    }
  });
  return out;
}

// The working copy: x with every missing entry at its column's first fill, and
// the rows missing in each column.
struct Working {
  Matrix current;
  std::vector<std::vector<std::size_t>> missing_rows;  // per column, ascending
};

Working working_copy(MatrixView x, const MissingTest& missing, const std::vector<double>& fill) {
  Working w{Matrix::copy_of(x), std::vector<std::vector<std::size_t>>(x.cols)};
  for (std::size_t i = 0; i < x.rows; ++i) {
    for (std::size_t j = 0; j < x.cols; ++j) {
      if (missing(w.current(i, j))) {
        w.current(i, j) = fill[j];
        w.missing_rows[j].push_back(i);
      }
    }
  }
  return w;
}

// Column j's missing entries predicted in place, row by row.
void predict_column(Working& w, std::size_t j, const FeatureModel& model) {
  Matrix& current = w.current;
  for (const std::size_t row : w.missing_rows[j]) {
    double value = model.intercept;
    for (std::size_t k = 0; k < model.predictors.size(); ++k)
      value += model.coefficients[k] * current(row, model.predictors[k]);
    current(row, j) = value;
  }
}

// The values of every missing entry, column by column: the state a round starts
// from. Only those entries change, so the largest change of a round is theirs.
std::vector<double> missing_values_of(const Working& w) {
  std::vector<double> out;
  for (std::size_t j = 0; j < w.missing_rows.size(); ++j)
    for (const std::size_t row : w.missing_rows[j]) out.push_back(w.current(row, j));
  return out;
}

// The largest |now - before| over the missing entries; a NaN difference never wins.
double largest_change(const Working& w, const std::vector<double>& before) {
  double largest = 0.0;
  std::size_t at = 0;
  for (std::size_t j = 0; j < w.missing_rows.size(); ++j) {
    for (const std::size_t row : w.missing_rows[j]) {
      const double change = std::abs(w.current(row, j) - before[at++]);
      if (change > largest) largest = change;
    }
  }
  return largest;
}

}  // namespace

RidgeSolution solve_ridge_normal_equations(MatrixView features, VectorView target) {
  const std::size_t p = features.cols;
  return ridge_fit(
      features.rows, p,
      [&](std::size_t i, double* out) {
        for (std::size_t k = 0; k < p; ++k) out[k] = features(i, k);
      },
      [&](std::size_t i) { return target[i]; });
}

std::expected<FittedIterativeImputer, MlError> IterativeImputer::fit(MatrixView x) const {
  const std::size_t n = x.cols;
  FittedIterativeImputer fitted{std::vector<std::optional<FeatureModel>>(n), {}, missing_marker, n, max_iter, tol};
  if (n == 0) return fitted;
  const MissingTest missing(missing_marker);
  for (std::size_t i = 0; i < x.rows; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double v = x(i, j);
      if (std::isinf(v) && !missing(v))
        return std::unexpected(MlError::invalid_input("input contains Inf \xE2\x80\x94 scale or clip extreme values"));
    }
  }
  const std::vector<std::optional<double>> initial = initial_values(x, missing, initial_fill);
  for (std::size_t j = 0; j < n; ++j) {
    if (!initial[j])
      return std::unexpected(MlError::invalid_input("all values in feature " + std::to_string(j) + " are missing"));
    fitted.initial_values.push_back(*initial[j]);
  }
  Working w = working_copy(x, missing, fitted.initial_values);
  std::vector<std::size_t> targets;
  for (std::size_t j = 0; j < n; ++j)
    if (!w.missing_rows[j].empty()) targets.push_back(j);
  if (targets.empty() || n < 2) return fitted;

  const std::size_t p = n - 1;
  std::vector<std::size_t> observed_rows;
  for (std::size_t round = 0; round < max_iter; ++round) {
    const std::vector<double> before = missing_values_of(w);
    for (const std::size_t j : targets) {
      // Training rows: those whose entry in column j of the input is observed.
      observed_rows.clear();
      const std::vector<std::size_t>& gaps = w.missing_rows[j];
      for (std::size_t i = 0, g = 0; i < x.rows; ++i) {
        if (g < gaps.size() && gaps[g] == i) {
          ++g;
        } else {
          observed_rows.push_back(i);
        }
      }
      if (observed_rows.size() < 2) continue;
      FeatureModel model;
      model.predictors.reserve(p);
      for (std::size_t k = 0; k < n; ++k)
        if (k != j) model.predictors.push_back(k);
      const Matrix& current = w.current;
      RidgeSolution solution = ridge_fit(
          observed_rows.size(), p,
          [&](std::size_t i, double* out) {
            const double* row = current.data.data() + observed_rows[i] * n;
            std::copy(row, row + j, out);
            std::copy(row + j + 1, row + n, out + j);
          },
          [&](std::size_t i) { return x(observed_rows[i], j); });
      model.coefficients = std::move(solution.coefficients);
      model.intercept = solution.intercept;
      predict_column(w, j, model);
      fitted.models[j] = std::move(model);
    }
    if (largest_change(w, before) < tol) break;
  }
  return fitted;
}

std::expected<Matrix, MlError> FittedIterativeImputer::transform(MatrixView x) const {
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok)
    return std::unexpected(ok.error());
  const MissingTest missing(missing_marker);
  // NaN is missing here, as in the fit; an infinity that is not the marker is
  // refused as the fit refuses it, naming the row.
  for (std::size_t i = 0; i < x.rows; ++i) {
    for (std::size_t j = 0; j < x.cols; ++j) {
      const double v = x(i, j);
      if (std::isinf(v) && !missing(v))
        return std::unexpected(MlError::invalid_input("input contains Inf \xE2\x80\x94 scale or clip extreme values (row " +
                                                      std::to_string(i) + ")"));
    }
  }
  Working w = working_copy(x, missing, initial_values);
  for (std::size_t round = 0; round < max_iter; ++round) {
    const std::vector<double> before = missing_values_of(w);
    for (std::size_t j = 0; j < n_features_in; ++j)
      if (models[j]) predict_column(w, j, *models[j]);
    if (largest_change(w, before) < tol) break;
  }
  return std::move(w.current);
}

}  // namespace rudivir::ml
