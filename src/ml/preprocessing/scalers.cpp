#include "ml/preprocessing/scalers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/saturating_cast.h"
#include "ml/preprocessing/internal/columns.h"
#include "ml/preprocessing/internal/map_rows.h"
#include "ml/preprocessing/internal/moments.h"

namespace rudivir::ml {

namespace {

using preprocessing_internal::check_finite_features;
using preprocessing_internal::for_row_chunks;
using preprocessing_internal::map_columns_into;
using preprocessing_internal::total_less;

MlError no_samples() { return MlError::invalid_input("X has 0 samples"); }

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

// Rows per task of the range pass: chunks depend on the row count only, and
// the extremes do not depend on how the rows are grouped anyway.
constexpr std::size_t kRangeGrain = 1024;

struct ColumnRange {
  std::vector<double> low;
  std::vector<double> high;
};

// Columns [first, first + 4·V) of rows [begin, end) of a row-contiguous x
// folded into low/high, the running values in V vectors of 4 lanes each (one
// register or two, as the build's instructions allow); poison[j] turns NaN at
// a value that is not finite (v * 0 is 0 exactly for finite v), so finiteness
// costs no branch. Lane by lane this is std::min and std::max: ties and NaNs
// keep the earlier value, as one serial pass does.
using Lanes = double __attribute__((vector_size(32)));

template <std::size_t V>
[[gnu::always_inline]] inline void range_lanes(MatrixView x, std::size_t first, std::size_t begin, std::size_t end,
                                               double* low, double* high, double* poison) {
  Lanes lo[V];
  Lanes hi[V];
  Lanes bad[V];
  for (std::size_t v = 0; v < V; ++v) {
    std::memcpy(&lo[v], low + first + 4 * v, sizeof(Lanes));
    std::memcpy(&hi[v], high + first + 4 * v, sizeof(Lanes));
    std::memcpy(&bad[v], poison + first + 4 * v, sizeof(Lanes));
  }
  for (std::size_t i = begin; i < end; ++i) {
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride + first;
    for (std::size_t v = 0; v < V; ++v) {
      Lanes a;
      std::memcpy(&a, row + 4 * v, sizeof(Lanes));
      lo[v] = a < lo[v] ? a : lo[v];
      hi[v] = hi[v] < a ? a : hi[v];
      bad[v] += a * 0.0;
    }
  }
  for (std::size_t v = 0; v < V; ++v) {
    std::memcpy(low + first + 4 * v, &lo[v], sizeof(Lanes));
    std::memcpy(high + first + 4 * v, &hi[v], sizeof(Lanes));
    std::memcpy(poison + first + 4 * v, &bad[v], sizeof(Lanes));
  }
}

// Column j of rows [begin, end), any layout.
[[gnu::always_inline]] inline void range_column(MatrixView x, std::size_t j, std::size_t begin, std::size_t end,
                                                double* low, double* high, double* poison) {
  double lo = low[j];
  double hi = high[j];
  double bad = poison[j];
  for (std::size_t i = begin; i < end; ++i) {
    const double v = x(i, j);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    bad += v * 0.0;
  }
  low[j] = lo;
  high[j] = hi;
  poison[j] = bad;
}

// Every column of rows [begin, end): row-contiguous views in blocks of 8 and 4
// columns, then single columns.
[[gnu::always_inline]] inline void range_rows_body(MatrixView x, std::size_t begin, std::size_t end, double* low,
                                                   double* high, double* poison) {
  std::size_t j = 0;
  if (x.col_stride == 1) {
    for (; j + 8 <= x.cols; j += 8) range_lanes<2>(x, j, begin, end, low, high, poison);
    if (j + 4 <= x.cols) {
      range_lanes<1>(x, j, begin, end, low, high, poison);
      j += 4;
    }
  }
  for (; j < x.cols; ++j) range_column(x, j, begin, end, low, high, poison);
}

[[gnu::target("avx2")]] void range_rows_avx2(MatrixView x, std::size_t begin, std::size_t end, double* low,
                                             double* high, double* poison) {
  range_rows_body(x, begin, end, low, high, poison);
}

void range_rows_baseline(MatrixView x, std::size_t begin, std::size_t end, double* low, double* high,
                         double* poison) {
  range_rows_body(x, begin, end, low, high, poison);
}

// Column minima and maxima (+inf and -inf for no rows) in one pass over x, rows
// in chunks on the pool, combined in chunk order; the check_finite refusal when
// an entry is NaN or infinite.
std::expected<ColumnRange, MlError> column_range(MatrixView x) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::size_t d = x.cols;
  const std::size_t chunks = (x.rows + kRangeGrain - 1) / kRangeGrain;
  std::vector<double> low(chunks * d, inf);
  std::vector<double> high(chunks * d, -inf);
  std::vector<double> poison(chunks * d, 0.0);
  const bool avx2 = has_avx2();
  parallel::for_each_chunk(x.rows, kRangeGrain, [&](std::size_t begin, std::size_t end) {
    const std::size_t at = begin / kRangeGrain * d;
    if (avx2) {
      range_rows_avx2(x, begin, end, low.data() + at, high.data() + at, poison.data() + at);
    } else {
      range_rows_baseline(x, begin, end, low.data() + at, high.data() + at, poison.data() + at);
    }
  });
  ColumnRange out{std::vector<double>(d, inf), std::vector<double>(d, -inf)};
  for (std::size_t k = 0; k < chunks; ++k) {
    for (std::size_t j = 0; j < d; ++j) {
      const std::size_t at = k * d + j;
      if (poison[at] != 0.0) return std::unexpected(check_finite(x).error());
      out.low[j] = std::min(out.low[j], low[at]);
      out.high[j] = std::max(out.high[j], high[at]);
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
  if (auto ok = check_finite_features(n_features_in, x); !ok) return ok;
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
  auto range = column_range(x);
  if (!range) return std::unexpected(std::move(range.error()));
  if (x.rows == 0) return std::unexpected(no_samples());
  const std::size_t d = x.cols;
  MinMaxScalerModel model{std::move(range->low), std::move(range->high), std::vector<double>(d),
                          std::vector<double>(d), feature_range_min,     feature_range_max, d};
  const double span = feature_range_max - feature_range_min;
  for (std::size_t j = 0; j < d; ++j) {
    const double range = model.data_max[j] - model.data_min[j];
    model.scale[j] = range == 0.0 ? 0.0 : span / range;
    model.min[j] = feature_range_min - model.data_min[j] * model.scale[j];
  }
  return model;
}

std::expected<void, MlError> MinMaxScalerModel::transform_into(MatrixView x, double* out) const {
  if (auto ok = check_finite_features(n_features_in, x); !ok) return ok;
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
  auto range = column_range(x);
  if (!range) return std::unexpected(std::move(range.error()));
  const std::size_t d = x.cols;
  MaxAbsScalerModel model{std::vector<double>(d), std::vector<double>(d), d};
  for (std::size_t j = 0; j < d; ++j) {
    // The largest |v| is the larger of max and -min; +0.0 when that is a zero or
    // there are no rows.
    model.max_abs[j] = std::max(0.0, std::max(range->high[j], -range->low[j]));
    model.scale[j] = model.max_abs[j] == 0.0 ? 1.0 : model.max_abs[j];
  }
  return model;
}

std::expected<void, MlError> MaxAbsScalerModel::transform_into(MatrixView x, double* out) const {
  if (auto ok = check_finite_features(n_features_in, x); !ok) return ok;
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
  if (auto ok = check_finite_features(n_features_in, x); !ok) return ok;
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
