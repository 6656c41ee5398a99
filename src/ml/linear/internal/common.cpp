#include "ml/linear/internal/common.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/saturating_cast.h"
#include "ml/linear/internal/row_dots.h"

namespace rudivir::ml::linear_internal {

std::expected<void, MlError> check_xy(MatrixView x, VectorView y) {
  if (auto ok = check_consistent_length(x, y); !ok) return ok;
  return check_finite(x);
}

std::expected<void, MlError> check_sample_weight(const FitOptions& options, std::size_t n, bool allow_single) {
  if (!options.sample_weight) return {};
  const std::size_t got = options.sample_weight->size();
  if (got == n || (allow_single && got == 1)) return {};
  return std::unexpected(MlError::invalid_input("sample_weight has " + std::to_string(got) + " entries, expected " +
                                                std::to_string(n)));
}

std::expected<void, MlError> check_width(MatrixView x, std::size_t n_features) {
  if (x.cols == n_features) return check_predict_input(x);
  return std::unexpected(
      MlError::dimension_mismatch(std::to_string(n_features) + " features", std::to_string(x.cols) + " features"));
}

namespace {

// Above this many distinct values the labels are sorted in one go.
constexpr std::size_t kFewClasses = 64;

std::vector<double> sorted_distinct(VectorView y) {
  std::vector<double> values(y.size);
  for (std::size_t i = 0; i < y.size; ++i) values[i] = y[i];
  std::sort(values.begin(), values.end(), nan_last_less);
  const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  values.erase(std::unique(values.begin(), values.end(), same), values.end());
  return values;
}

}  // namespace

std::vector<double> distinct_classes(VectorView y) {
  // Labels are usually few: the ascending list of those seen so far is searched
  // for each value, with no copy or sort of y.
  std::vector<double> seen;
  std::optional<double> nan;
  for (std::size_t i = 0; i < y.size; ++i) {
    const double v = y[i];
    if (std::isnan(v)) {
      if (!nan) nan = v;
      continue;
    }
    const auto at = std::lower_bound(seen.begin(), seen.end(), v);
    if (at != seen.end() && *at == v) continue;
    if (seen.size() == kFewClasses) return sorted_distinct(y);
    seen.insert(at, v);
  }
  if (nan) seen.push_back(*nan);
  return seen;
}

std::optional<std::vector<double>> row_weights(const FitOptions& options, VectorView y) {
  std::optional<std::vector<double>> out;
  if (std::holds_alternative<BalancedClassWeight>(options.class_weight)) {
    out = balanced_sample_weight(y);
  } else if (const auto* table = std::get_if<std::map<std::int64_t, double>>(&options.class_weight)) {
    out.emplace(y.size, 1.0);
    for (std::size_t i = 0; i < y.size; ++i) {
      const auto found = table->find(saturating_cast<std::int64_t>(y[i]));
      if (found != table->end()) (*out)[i] = found->second;
    }
  }
  if (options.sample_weight) {
    if (!out) return options.sample_weight;
    for (std::size_t i = 0; i < out->size(); ++i) (*out)[i] *= (*options.sample_weight)[i];
  }
  return out;
}

ColMatrix to_columns(MatrixView x) {
  const std::size_t n = x.rows, d = x.cols;
  ColMatrix out(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
  if (x.empty()) return out;
  // Tiles of rows small enough that their source lines stay in the L1 cache
  // while each column's run of the tile is written in one go; row bands on the
  // pool for large inputs (a copy, so the bands never change a value).
  constexpr std::size_t kTileRows = 64;
  double* o = out.data();
  for_row_bands(n, n * d, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; t += kTileRows) {
      const std::size_t stop = std::min(end, t + kTileRows);
      for (std::size_t j = 0; j < d; ++j) {
        double* __restrict column = o + j * n;
        for (std::size_t i = t; i < stop; ++i) column[i] = x(i, j);
      }
    }
  });
  return out;
}

Vector to_vector(VectorView y) {
  Vector out(static_cast<Eigen::Index>(y.size));
  for (std::size_t i = 0; i < y.size; ++i) out(static_cast<Eigen::Index>(i)) = y[i];
  return out;
}

MatrixView readable(MatrixView x, ColMatrix& copy) {
  if (x.col_stride == 1 || x.row_stride == 1) return x;
  copy = to_columns(x);
  return {copy.data(), x.rows, x.cols, 1, static_cast<std::ptrdiff_t>(x.rows)};
}

Centring centre(ColMatrix& x, Vector& y, bool fit_intercept) {
  Centring c;
  c.x_mean = Vector::Zero(x.cols());
  if (!fit_intercept || x.rows() == 0) return c;
  const double n = static_cast<double>(x.rows());
  for (Eigen::Index j = 0; j < x.cols(); ++j) {
    auto column = x.col(j);
    const double first = column(0);
    const bool constant = (column.array() == first).all();
    c.x_mean(j) = column.sum() / n;
    if (constant)
      column.setZero();
    else
      column.array() -= c.x_mean(j);
  }
  c.y_mean = y.sum() / n;
  y.array() -= c.y_mean;
  return c;
}

ColumnShift column_shift(MatrixView x) {
  const std::size_t n = x.rows, d = x.cols;
  // Row by row with private accumulators: the sums and, per column, whether any
  // entry differs from the first row's.
  std::vector<double> sums(d, 0.0), varies(d, 0.0);
  double* __restrict s = sums.data();
  double* __restrict v = varies.data();
  if (x.is_contiguous_row_major()) {
    const double* __restrict first = x.data;
    for (std::size_t i = 0; i < n; ++i) {
      const double* __restrict row = x.data + i * d;
      for (std::size_t j = 0; j < d; ++j) {
        s[j] += row[j];
        v[j] += row[j] != first[j] ? 1.0 : 0.0;
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < d; ++j) {
        const double value = x(i, j);
        s[j] += value;
        v[j] += value != x(0, j) ? 1.0 : 0.0;
      }
  }
  ColumnShift out{std::vector<double>(d), std::vector<double>(d)};
  for (std::size_t j = 0; j < d; ++j) {
    out.mean[j] = sums[j] / static_cast<double>(n);
    out.keep[j] = varies[j] != 0.0 ? 1.0 : 0.0;
  }
  return out;
}

PreparedRows prepare_rows(MatrixView x, VectorView y, const std::optional<std::vector<double>>& weights,
                          bool fit_intercept) {
  const std::size_t n = x.rows, d = x.cols;
  PreparedRows out;
  out.x_mean.assign(d, 0.0);
  // Unweighted and centred: the sums are read from x itself and the centred rows
  // written straight into the copy, so x is copied without a pass of its own.
  const bool centre_from_source = !weights && fit_intercept && n > 0;
  if (centre_from_source) {
    out.x = Matrix(n, d);
  } else {
    out.x = Matrix::copy_of(x);
  }
  if (weights) {
    for (std::size_t i = 0; i < n; ++i) {
      const double r = std::sqrt(weights->size() == 1 ? (*weights)[0] : (*weights)[i]);
      double* row = out.x.data.data() + i * d;
      for (std::size_t j = 0; j < d; ++j) row[j] *= r;
    }
  }
  prepare_target(out, y, weights, fit_intercept);
  if (!fit_intercept || n == 0) return out;
  const ColumnShift shift = column_shift(centre_from_source ? x : out.x.view());
  out.x_mean = shift.mean;
  const double* __restrict m = shift.mean.data();
  const double* __restrict k = shift.keep.data();
  if (!centre_from_source) {
    for (std::size_t i = 0; i < n; ++i) {
      double* __restrict row = out.x.data.data() + i * d;
      for (std::size_t j = 0; j < d; ++j) row[j] = (row[j] - m[j]) * k[j];
    }
  } else if (x.is_contiguous_row_major()) {
    for (std::size_t i = 0; i < n; ++i) {
      const double* __restrict from = x.data + i * d;
      double* __restrict row = out.x.data.data() + i * d;
      for (std::size_t j = 0; j < d; ++j) row[j] = (from[j] - m[j]) * k[j];
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      double* __restrict row = out.x.data.data() + i * d;
      for (std::size_t j = 0; j < d; ++j) row[j] = (x(i, j) - m[j]) * k[j];
    }
  }
  return out;
}

void prepare_target(PreparedRows& prep, VectorView y, const std::optional<std::vector<double>>& weights,
                    bool fit_intercept) {
  const std::size_t n = y.size;
  prep.y.resize(n);
  for (std::size_t i = 0; i < n; ++i) prep.y[i] = y[i];
  if (weights)
    for (std::size_t i = 0; i < n; ++i) prep.y[i] *= std::sqrt(weights->size() == 1 ? (*weights)[0] : (*weights)[i]);
  prep.y_mean = 0.0;
  if (!fit_intercept || n == 0) return;
  double sum = 0.0;
  for (double v : prep.y) sum += v;
  prep.y_mean = sum / static_cast<double>(n);
  for (double& v : prep.y) v -= prep.y_mean;
}

double PreparedRows::mean_dot(std::span<const double> coef) const {
  double s = 0.0;
  for (std::size_t j = 0; j < coef.size(); ++j) s += x_mean[j] * coef[j];
  return s;
}

namespace {

// Predictions over at least this many values of x run in bands of rows on the
// pool: reading x is the whole cost, and several threads read it faster.
constexpr std::size_t kParallelPredictValues = std::size_t{1} << 17;
constexpr std::size_t kPredictBandRows = 4096;
// Bands of the scoring passes: small enough that a few thousand rows still
// reach every thread.
constexpr std::size_t kScoreBandRows = 1024;

}  // namespace

void linear_predict_into(MatrixView x, std::span<const double> coef, double intercept, double* out) {
  if (x.is_contiguous_row_major() && !x.empty()) {
    using RowMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
    const Eigen::Map<const Vector> w(coef.data(), static_cast<Eigen::Index>(coef.size()));
    auto rows = [&](std::size_t begin, std::size_t end) {
      const RowMap xm(x.data + begin * x.cols, static_cast<Eigen::Index>(end - begin), static_cast<Eigen::Index>(x.cols));
      Eigen::Map<Vector> result(out + begin, static_cast<Eigen::Index>(end - begin));
      result.noalias() = xm * w;
      result.array() += intercept;
    };
    // Each row's value is its own dot product, so the bands change nothing but
    // how many threads read x.
    if (x.rows * x.cols < kParallelPredictValues) {
      rows(0, x.rows);
    } else {
      parallel::for_each_chunk(x.rows, kPredictBandRows, rows);
    }
    return;
  }
  row_dots(x, coef.data(), 0, x.rows, out);
  for (std::size_t i = 0; i < x.rows; ++i) out[i] += intercept;
}

std::expected<std::vector<double>, MlError> linear_predict(MatrixView x, std::span<const double> coef,
                                                           double intercept) {
  if (x.cols != coef.size()) return std::unexpected(check_width(x, coef.size()).error());
  std::vector<double> out(x.rows);
  linear_predict_into(x, coef, intercept, out.data());
  // A non-finite value of x makes its row's dot product non-finite (NaN and
  // infinities survive every sum and product), so x is searched only when an
  // answer is: one pass over the answers instead of a second one over x.
  bool all_finite = true;
  for (const double v : out) all_finite &= !is_non_finite(v);
  if (!all_finite) {
    if (auto ok = check_predict_input(x); !ok) return std::unexpected(std::move(ok.error()));
  }
  return out;
}

void for_row_bands(std::size_t rows, std::size_t values, const std::function<void(std::size_t, std::size_t)>& task) {
  if (values < kParallelPredictValues) {
    task(0, rows);
  } else {
    parallel::for_each_chunk(rows, kScoreBandRows, task);
  }
}

namespace {

// Rows per block of the sums xᵀr: fixed, so the sums never depend on the threads.
constexpr std::size_t kColumnSumBlock = 4096;

// out[i] = x_i·coef for rows [begin, end), each row's sum in feature order.
void column_dots(MatrixView x, const double* coef, std::size_t begin, std::size_t end, double* out) {
  const std::size_t d = x.cols;
  double* o = out + begin;
  const std::size_t len = end - begin;
  for (std::size_t i = 0; i < len; ++i) o[i] = 0.0;
  for (std::size_t j = 0; j < d; ++j) {
    const double* column = x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride + begin;
    const double c = coef[j];
    for (std::size_t i = 0; i < len; ++i) o[i] += column[i] * c;
  }
}

// sums[j] = Σ x_ij·r_i over rows [begin, end), in row order.
void column_sums(MatrixView x, const double* rv, std::size_t begin, std::size_t end, double* sums) {
  const std::size_t d = x.cols;
  const auto column_of = [&](std::size_t j) { return x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride; };
  std::size_t j = 0;
  // Four columns at a time: four independent sums, each still in row order.
  for (; j + 4 <= d; j += 4) {
    const double* c0 = column_of(j);
    const double* c1 = column_of(j + 1);
    const double* c2 = column_of(j + 2);
    const double* c3 = column_of(j + 3);
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      const double ri = rv[i];
      s0 += c0[i] * ri;
      s1 += c1[i] * ri;
      s2 += c2[i] * ri;
      s3 += c3[i] * ri;
    }
    sums[j] = s0;
    sums[j + 1] = s1;
    sums[j + 2] = s2;
    sums[j + 3] = s3;
  }
  for (; j < d; ++j) {
    const double* column = column_of(j);
    double s = 0.0;
    for (std::size_t i = begin; i < end; ++i) s += column[i] * rv[i];
    sums[j] = s;
  }
}

// The same sums for contiguous rows: one running sum per column, each still in
// row order, updated a whole row at a time.
void row_sums(MatrixView x, const double* rv, std::size_t begin, std::size_t end, double* __restrict sums) {
  const std::size_t d = x.cols;
  for (std::size_t j = 0; j < d; ++j) sums[j] = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    const double* __restrict row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    const double ri = rv[i];
    for (std::size_t j = 0; j < d; ++j) sums[j] += row[j] * ri;
  }
}

}  // namespace

void columns_round_trip(MatrixView x, const double* coef, Vector& eta, Vector& r,
                        const std::function<void(std::size_t, std::size_t)>& rows, double* xtr) {
  const std::size_t n = x.rows, d = x.cols;
  eta.resize(static_cast<Eigen::Index>(n));
  r.resize(static_cast<Eigen::Index>(n));
  const bool by_rows = x.col_stride == 1;
  const std::size_t blocks = (n + kColumnSumBlock - 1) / kColumnSumBlock;
  std::vector<double> partial(blocks * d);
  // A block's rows are still in cache when its sums read them back.
  auto block = [&](std::size_t b) {
    const std::size_t begin = b * kColumnSumBlock, end = std::min(n, begin + kColumnSumBlock);
    if (by_rows) {
      row_dots(x, coef, begin, end, eta.data() + begin);
    } else {
      column_dots(x, coef, begin, end, eta.data());
    }
    rows(begin, end);
    if (by_rows) {
      row_sums(x, r.data(), begin, end, partial.data() + b * d);
    } else {
      column_sums(x, r.data(), begin, end, partial.data() + b * d);
    }
  };
  // A row's own work (an exponential, a logarithm) weighs like 16 products.
  if (n * (d + 16) < kParallelPredictValues) {
    for (std::size_t b = 0; b < blocks; ++b) block(b);
  } else {
    parallel::for_each(blocks, block);
  }
  for (std::size_t j = 0; j < d; ++j) xtr[j] = 0.0;
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t j = 0; j < d; ++j) xtr[j] += partial[b * d + j];
}

Matrix linear_scores(MatrixView x, const Matrix& coef, std::span<const double> intercepts) {
  Matrix out(x.rows, coef.rows);
  const std::size_t k = coef.rows;
  auto rows = [&](std::size_t begin, std::size_t end) {
    // A stretch of rows per coefficient row, then into the score rows.
    constexpr std::size_t kStretch = 256;
    double dots[kStretch];
    for (std::size_t from = begin; from < end; from += kStretch) {
      const std::size_t to = std::min(end, from + kStretch);
      for (std::size_t c = 0; c < k; ++c) {
        row_dots(x, coef.data.data() + c * coef.cols, from, to, dots);
        for (std::size_t i = from; i < to; ++i) out.data[i * k + c] = dots[i - from] + intercepts[c];
      }
    }
  };
  for_row_bands(x.rows, x.rows * x.cols * coef.rows, rows);
  return out;
}

void binary_scores(MatrixView x, std::span<const double> coef, double intercept, double* out,
                   const std::function<void(std::size_t, std::size_t)>& label) {
  for_row_bands(x.rows, x.rows * x.cols, [&](std::size_t begin, std::size_t end) {
    // Stretches small enough that their scores are still in cache when labelled.
    constexpr std::size_t kStretch = 1024;
    for (std::size_t from = begin; from < end; from += kStretch) {
      const std::size_t to = std::min(end, from + kStretch);
      row_dots(x, coef.data(), from, to, out + from);
      for (std::size_t i = from; i < to; ++i) out[i] += intercept;
      label(from, to);
    }
  });
}

std::vector<double> linear_labels(MatrixView x, const Matrix& coef, std::span<const double> intercepts,
                                  std::span<const double> classes) {
  std::vector<double> out(x.rows);
  if (coef.rows == 1) {
    // Picked by index, not by a branch: the labels of a batch follow no pattern.
    const double pick[2] = {classes[0], classes[1]};
    binary_scores(x, coef.row(0), intercepts[0], out.data(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) out[i] = pick[out[i] >= 0 ? 1 : 0];
    });
    return out;
  }
  const Matrix scores = linear_scores(x, coef, intercepts);
  for (std::size_t i = 0; i < x.rows; ++i) out[i] = classes[argmax_later(scores.row(i))];
  return out;
}

std::size_t argmax_later(std::span<const double> row) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < row.size(); ++k)
    if (!(row[best] > row[k])) best = k;
  return best;
}

}  // namespace rudivir::ml::linear_internal
