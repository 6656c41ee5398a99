#include "ml/preprocessing/scalers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/saturating_cast.h"
#include "ml/preprocessing/internal/columns.h"
#include "ml/preprocessing/internal/moments.h"

namespace rudivir::ml {

namespace {

using preprocessing_internal::check_features;
using preprocessing_internal::for_row_chunks;
using preprocessing_internal::total_less;

MlError no_samples() { return MlError::invalid_input("X has 0 samples"); }

// out[i * cols + j] = op(x(i, j), j) for rows [begin, end).
template <typename Op>
[[gnu::always_inline]] inline void map_rows_body(MatrixView x, double* out, std::size_t begin, std::size_t end,
                                                 const Op& op) {
  const std::size_t d = x.cols;
  for (std::size_t i = begin; i < end; ++i) {
    double* dst = out + i * d;
    if (x.col_stride == 1) {
      const double* src = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
      for (std::size_t j = 0; j < d; ++j) dst[j] = op(src[j], j);
    } else {
      for (std::size_t j = 0; j < d; ++j) dst[j] = op(x(i, j), j);
    }
  }
}

// The same loop compiled for AVX2 hardware too, for its wider divisions. FMA is
// not enabled with it, so no multiply and add are fused: every element rounds
// exactly as in the baseline build.
template <typename Op>
[[gnu::target("avx2")]] void map_rows_avx2(MatrixView x, double* out, std::size_t begin, std::size_t end,
                                           const Op& op) {
  map_rows_body(x, out, begin, end, op);
}

template <typename Op>
void map_rows_baseline(MatrixView x, double* out, std::size_t begin, std::size_t end, const Op& op) {
  map_rows_body(x, out, begin, end, op);
}

// out[i * cols + j] = op(x(i, j), j) for every element, rows in chunks on the
// pool; out needs no prior contents, so a fresh buffer is first touched here, by
// the task that fills it.
template <typename Op>
void map_columns_into(MatrixView x, double* out, Op op) {
  const bool avx2 = preprocessing_internal::has_avx2();
  for_row_chunks(x.rows, [&](std::size_t begin, std::size_t end) {
    if (avx2) {
      map_rows_avx2(x, out, begin, end, op);
    } else {
      map_rows_baseline(x, out, begin, end, op);
    }
  });
}

// (x - centre) / scale per column, each step only when asked.
void centre_and_scale_into(MatrixView x, double* out, const std::vector<double>& centre,
                           const std::vector<double>& scale, bool centring, bool scaling) {
  const double* c = centre.data();
  const double* s = scale.data();
  if (centring && scaling) {
    map_columns_into(x, out, [&](double v, std::size_t j) { return (v - c[j]) / s[j]; });
  } else if (centring) {
    map_columns_into(x, out, [&](double v, std::size_t j) { return v - c[j]; });
  } else if (scaling) {
    map_columns_into(x, out, [&](double v, std::size_t j) { return v / s[j]; });
  } else {
    map_columns_into(x, out, [](double v, std::size_t) { return v; });
  }
}

// A model's transform as a new matrix, filled by its transform_into.
template <typename Model>
std::expected<Matrix, MlError> transform_to_matrix(const Model& model, MatrixView x) {
  Matrix out(x.rows, x.cols);
  if (auto ok = model.transform_into(x, out.data.data()); !ok) return std::unexpected(ok.error());
  return out;
}

// Runs row(values, i) for every row, values pointing at d contiguous doubles
// (copied first when the view is not contiguous along its rows).
template <typename Row>
void for_each_row(MatrixView x, Row row) {
  std::vector<double> buffer(x.col_stride == 1 ? 0 : x.cols);
  for (std::size_t i = 0; i < x.rows; ++i) {
    if (x.col_stride == 1) {
      row(x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride, i);
    } else {
      for (std::size_t j = 0; j < x.cols; ++j) buffer[j] = x(i, j);
      row(static_cast<const double*>(buffer.data()), i);
    }
  }
}

// The two ranks that the percentile at q interpolates between.
std::pair<std::size_t, std::size_t> ranks_of(std::size_t m, double q) {
  const double pos = q / 100.0 * static_cast<double>(m - 1);
  return {std::min(saturating_cast<std::size_t>(std::floor(pos)), m - 1),
          std::min(saturating_cast<std::size_t>(std::ceil(pos)), m - 1)};
}

// Reorders v[begin, end) so that v[k] holds the value a full sort would put there
// for every rank k in [first, last) (ascending ranks within the range): one
// selection per rank, each on the part left between its neighbours.
void select_ranks(std::vector<double>& v, std::size_t begin, std::size_t end, const std::size_t* first,
                  const std::size_t* last) {
  if (first == last || begin >= end) return;
  const std::size_t* mid = first + (last - first) / 2;
  const auto base = v.begin();
  std::nth_element(base + static_cast<std::ptrdiff_t>(begin), base + static_cast<std::ptrdiff_t>(*mid),
                   base + static_cast<std::ptrdiff_t>(end), total_less);
  select_ranks(v, begin, *mid, first, mid);
  select_ranks(v, *mid + 1, end, mid + 1, last);
}

// The percentiles at each q of an unsorted list (reordered), as percentile()
// gives them on the sorted list.
std::vector<double> percentiles_of(std::vector<double>& values, const std::vector<double>& qs) {
  const std::size_t m = values.size();
  std::vector<double> out(qs.size(), 0.0);
  if (m == 0) return out;
  std::vector<std::size_t> ranks;
  for (const double q : qs) {
    const auto [lo, hi] = ranks_of(m, q);
    ranks.push_back(lo);
    ranks.push_back(hi);
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  select_ranks(values, 0, m, ranks.data(), ranks.data() + ranks.size());
  for (std::size_t k = 0; k < qs.size(); ++k) {
    if (m == 1) {
      out[k] = values[0];
      continue;
    }
    const auto [lo, hi] = ranks_of(m, qs[k]);
    if (lo == hi) {
      out[k] = values[lo];
    } else {
      const double f = qs[k] / 100.0 * static_cast<double>(m - 1) - static_cast<double>(lo);
      out[k] = (1.0 - f) * values[lo] + f * values[hi];
    }
  }
  return out;
}

// fit, then transform of the same matrix with the new model.
template <typename Config>
auto fit_then_transform(const Config& config, MatrixView x)
    -> std::expected<FitTransformed<typename decltype(config.fit(x))::value_type>, MlError> {
  auto model = config.fit(x);
  if (!model) return std::unexpected(model.error());
  auto out = model->transform(x);
  if (!out) return std::unexpected(out.error());
  return FitTransformed<typename decltype(config.fit(x))::value_type>{std::move(*model), std::move(*out)};
}

}  // namespace

namespace preprocessing_internal {

namespace {

// One pass over rows of d contiguous values: the column sums, and Welford's update
// of the squared deviations (with its own running mean, which is then dropped).
[[gnu::always_inline]] inline void accumulate_rows_body(MatrixView x, double* sum, double* running, double* m2,
                                                        std::vector<double>& buffer) {
  const std::size_t d = x.cols;
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double* row;
    if (x.col_stride == 1) {
      row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    } else {
      for (std::size_t j = 0; j < d; ++j) buffer[j] = x(i, j);
      row = buffer.data();
    }
    const double t = static_cast<double>(i + 1);
    for (std::size_t j = 0; j < d; ++j) {
      const double value = row[j];
      sum[j] += value;
      const double next = running[j] + (value - running[j]) / t;
      m2[j] = std::fma(value - next, value - running[j], m2[j]);
      running[j] = next;
    }
  }
}

// Compiled for FMA hardware too, so the fused update is an instruction rather
// than a library call; both give the same, exactly rounded, results. Chosen at
// run time by a plain test (no ifunc, which sanitizer builds cannot resolve).
[[gnu::target("fma")]] void accumulate_rows_fma(MatrixView x, double* sum, double* running, double* m2,
                                                std::vector<double>& buffer) {
  accumulate_rows_body(x, sum, running, m2, buffer);
}

void accumulate_rows(MatrixView x, double* sum, double* running, double* m2, std::vector<double>& buffer) {
  static const bool has_fma = __builtin_cpu_supports("fma");
  if (has_fma) {
    accumulate_rows_fma(x, sum, running, m2, buffer);
  } else {
    accumulate_rows_body(x, sum, running, m2, buffer);
  }
}

}  // namespace

Moments column_moments(MatrixView x) {
  const std::size_t d = x.cols;
  Moments out{std::vector<double>(d, 0.0), std::vector<double>(d, 0.0)};
  std::vector<double> running(d, 0.0);
  std::vector<double> buffer(x.col_stride == 1 ? 0 : d);
  accumulate_rows(x, out.mean.data(), running.data(), out.scale.data(), buffer);
  const double n = static_cast<double>(x.rows);
  for (double& s : out.mean) s /= n;
  for (double& s : out.scale) {
    s = std::sqrt(s / n);
    if (s == 0.0) s = 1.0;
  }
  return out;
}

}  // namespace preprocessing_internal

double percentile(const std::vector<double>& sorted, double q) {
  const std::size_t m = sorted.size();
  if (m == 0) return 0.0;
  if (m == 1) return sorted[0];
  const auto [lo, hi] = ranks_of(m, q);
  if (lo == hi) return sorted[lo];
  const double f = q / 100.0 * static_cast<double>(m - 1) - static_cast<double>(lo);
  return (1.0 - f) * sorted[lo] + f * sorted[hi];
}

// ---- StandardScaler ----

std::expected<StandardScalerModel, MlError> StandardScaler::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  if (x.rows == 0) return std::unexpected(no_samples());
  preprocessing_internal::Moments moments = preprocessing_internal::column_moments(x);
  return StandardScalerModel{std::move(moments.mean), std::move(moments.scale), x.cols, with_mean, with_std};
}

std::expected<void, MlError> StandardScalerModel::transform_into(MatrixView x, double* out) const {
  if (auto ok = check_features(n_features_in, x.cols); !ok) return ok;
  centre_and_scale_into(x, out, mean, scale, with_mean, with_std);
  return {};
}

std::expected<Matrix, MlError> StandardScalerModel::transform(MatrixView x) const {
  return transform_to_matrix(*this, x);
}

std::expected<FitTransformed<StandardScalerModel>, MlError> StandardScaler::fit_transform(MatrixView x) const {
  return fit_then_transform(*this, x);
}

ParamMap StandardScaler::get_params() const { return {{"with_mean", with_mean}, {"with_std", with_std}}; }

// ---- MinMaxScaler ----

std::expected<MinMaxScalerModel, MlError> MinMaxScaler::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  if (x.rows == 0) return std::unexpected(no_samples());
  const std::size_t d = x.cols;
  constexpr double inf = std::numeric_limits<double>::infinity();
  MinMaxScalerModel model{std::vector<double>(d, inf), std::vector<double>(d, -inf), std::vector<double>(d),
                          std::vector<double>(d),     feature_range_min,          feature_range_max, d};
  for_each_row(x, [&](const double* row, std::size_t) {
    for (std::size_t j = 0; j < d; ++j) {
      model.data_min[j] = std::min(model.data_min[j], row[j]);
      model.data_max[j] = std::max(model.data_max[j], row[j]);
    }
  });
  const double span = feature_range_max - feature_range_min;
  for (std::size_t j = 0; j < d; ++j) {
    const double range = model.data_max[j] - model.data_min[j];
    model.scale[j] = range == 0.0 ? 0.0 : span / range;
    model.min[j] = feature_range_min - model.data_min[j] * model.scale[j];
  }
  return model;
}

std::expected<void, MlError> MinMaxScalerModel::transform_into(MatrixView x, double* out) const {
  if (auto ok = check_features(n_features_in, x.cols); !ok) return ok;
  const double* s = scale.data();
  const double* m = min.data();
  map_columns_into(x, out, [&](double v, std::size_t j) {
    const double scaled = v * s[j];  // multiply, then add: no fused rounding
    return scaled + m[j];
  });
  return {};
}

std::expected<Matrix, MlError> MinMaxScalerModel::transform(MatrixView x) const { return transform_to_matrix(*this, x); }

std::expected<FitTransformed<MinMaxScalerModel>, MlError> MinMaxScaler::fit_transform(MatrixView x) const {
  return fit_then_transform(*this, x);
}

ParamMap MinMaxScaler::get_params() const {
  return {{"feature_range_max", feature_range_max}, {"feature_range_min", feature_range_min}};
}

// ---- MaxAbsScaler ----

std::expected<MaxAbsScalerModel, MlError> MaxAbsScaler::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  const std::size_t d = x.cols;
  MaxAbsScalerModel model{std::vector<double>(d, 0.0), std::vector<double>(d), d};
  for_each_row(x, [&](const double* row, std::size_t) {
    for (std::size_t j = 0; j < d; ++j) model.max_abs[j] = std::max(model.max_abs[j], std::abs(row[j]));
  });
  for (std::size_t j = 0; j < d; ++j) model.scale[j] = model.max_abs[j] == 0.0 ? 1.0 : model.max_abs[j];
  return model;
}

std::expected<void, MlError> MaxAbsScalerModel::transform_into(MatrixView x, double* out) const {
  if (auto ok = check_features(n_features_in, x.cols); !ok) return ok;
  const double* s = scale.data();
  map_columns_into(x, out, [&](double v, std::size_t j) { return v / s[j]; });
  return {};
}

std::expected<Matrix, MlError> MaxAbsScalerModel::transform(MatrixView x) const { return transform_to_matrix(*this, x); }

std::expected<FitTransformed<MaxAbsScalerModel>, MlError> MaxAbsScaler::fit_transform(MatrixView x) const {
  return fit_then_transform(*this, x);
}

// ---- RobustScaler ----

std::expected<RobustScalerModel, MlError> RobustScaler::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  const std::size_t d = x.cols;
  RobustScalerModel model{std::vector<double>(d, 0.0), std::vector<double>(d, 1.0), d, with_centering, with_scaling};
  if (!with_centering && !with_scaling) return model;
  // One column per task; each task writes only its own slots.
  parallel::for_each(d, [&](std::size_t j) {
    std::vector<double> column = preprocessing_internal::column_of(x, j);
    const std::vector<double> p = percentiles_of(column, {50.0, quantile_range_high, quantile_range_low});
    if (with_centering) model.center[j] = p[0];
    if (with_scaling) {
      const double range = p[1] - p[2];
      model.scale[j] = range == 0.0 ? 1.0 : range;
    }
  });
  return model;
}

std::expected<void, MlError> RobustScalerModel::transform_into(MatrixView x, double* out) const {
  if (auto ok = check_features(n_features_in, x.cols); !ok) return ok;
  centre_and_scale_into(x, out, center, scale, with_centering, with_scaling);
  return {};
}

std::expected<Matrix, MlError> RobustScalerModel::transform(MatrixView x) const { return transform_to_matrix(*this, x); }

std::expected<FitTransformed<RobustScalerModel>, MlError> RobustScaler::fit_transform(MatrixView x) const {
  return fit_then_transform(*this, x);
}

ParamMap RobustScaler::get_params() const {
  return {{"quantile_range_high", quantile_range_high},
          {"quantile_range_low", quantile_range_low},
          {"with_centering", with_centering},
          {"with_scaling", with_scaling}};
}

}  // namespace rudivir::ml
