#include "ml/preprocessing/simple_imputer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "ml/core/parallel.h"
#include "ml/preprocessing/internal/columns.h"
#include "ml/preprocessing/internal/map_rows.h"
#include "ml/preprocessing/internal/missing.h"

namespace rudivir::ml {

namespace {

using preprocessing_internal::MissingTest;
using preprocessing_internal::total_less;

// Total order, then bit pattern: equal patterns end up next to each other even
// among NaNs, which the total order does not tell apart.
bool pattern_less(double a, double b) {
  if (total_less(a, b)) return true;
  if (total_less(b, a)) return false;
  return std::bit_cast<std::uint64_t>(a) < std::bit_cast<std::uint64_t>(b);
}

double median_of(std::vector<double>& v) {
  std::sort(v.begin(), v.end(), total_less);
  const std::size_t k = v.size();
  return k % 2 == 1 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) * 0.5;
}

double most_frequent_of(std::vector<double>& v) {
  std::sort(v.begin(), v.end(), pattern_less);
  double best = v[0];
  std::size_t best_count = 0;
  for (std::size_t at = 0; at < v.size();) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v[at]);
    std::size_t end = at + 1;
    while (end < v.size() && std::bit_cast<std::uint64_t>(v[end]) == bits) ++end;
    if (end - at > best_count) {  // strictly more: the first (smallest) of a tie stays
      best_count = end - at;
      best = v[at];
    }
    at = end;
  }
  return best;
}

}  // namespace

std::optional<ImputeStrategy> impute_strategy_from_text(std::string_view text) {
  if (text == "mean") return ImputeStrategy::Mean;
  if (text == "median") return ImputeStrategy::Median;
  if (text == "most_frequent") return ImputeStrategy::MostFrequent;
  if (text == "constant") return ImputeStrategy::Constant;
  return std::nullopt;
}

namespace {

// Per column, the sum and count of the observed values of rows [begin, end),
// added in row order.
template <typename Missing>
void observed_sums(MatrixView x, std::size_t begin, std::size_t end, Missing missing, double* __restrict sum,
                   double* __restrict count) {
  for (std::size_t i = begin; i < end; ++i) {
    for (std::size_t j = 0; j < x.cols; ++j) {
      const double v = x(i, j);
      const bool absent = missing(v);
      sum[j] += absent ? 0.0 : v;
      count[j] += absent ? 0.0 : 1.0;
    }
  }
}

using Lanes = double __attribute__((vector_size(32)));

// The same for NaN markers, columns [first, first + 4·V) of a row-contiguous x,
// the running sums in V vectors of 4 lanes (one column each, so every column is
// still summed in row order).
template <std::size_t V>
[[gnu::always_inline]] inline void observed_sums_lanes(MatrixView x, std::size_t first, std::size_t begin,
                                                       std::size_t end, double* sum, double* count) {
  Lanes s[V];
  Lanes c[V];
  for (std::size_t v = 0; v < V; ++v) {
    std::memcpy(&s[v], sum + first + 4 * v, sizeof(Lanes));
    std::memcpy(&c[v], count + first + 4 * v, sizeof(Lanes));
  }
  const Lanes zero{0.0, 0.0, 0.0, 0.0};
  const Lanes one{1.0, 1.0, 1.0, 1.0};
  for (std::size_t i = begin; i < end; ++i) {
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride + first;
    for (std::size_t v = 0; v < V; ++v) {
      Lanes a;
      std::memcpy(&a, row + 4 * v, sizeof(Lanes));
      s[v] += a == a ? a : zero;
      c[v] += a == a ? one : zero;
    }
  }
  for (std::size_t v = 0; v < V; ++v) {
    std::memcpy(sum + first + 4 * v, &s[v], sizeof(Lanes));
    std::memcpy(count + first + 4 * v, &c[v], sizeof(Lanes));
  }
}

[[gnu::always_inline]] inline void nan_sums_body(MatrixView x, std::size_t begin, std::size_t end, double* sum,
                                                 double* count) {
  std::size_t j = 0;
  if (x.col_stride == 1) {
    for (; j + 8 <= x.cols; j += 8) observed_sums_lanes<2>(x, j, begin, end, sum, count);
    if (j + 4 <= x.cols) {
      observed_sums_lanes<1>(x, j, begin, end, sum, count);
      j += 4;
    }
  }
  if (j == x.cols) return;
  MatrixView rest = x;  // the remaining columns
  rest.data = x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride;
  rest.cols = x.cols - j;
  observed_sums(rest, begin, end, [](double v) { return v != v; }, sum + j, count + j);
}

[[gnu::target("avx2")]] void nan_sums_avx2(MatrixView x, std::size_t begin, std::size_t end, double* sum,
                                           double* count) {
  nan_sums_body(x, begin, end, sum, count);
}

void nan_sums_baseline(MatrixView x, std::size_t begin, std::size_t end, double* sum, double* count) {
  nan_sums_body(x, begin, end, sum, count);
}

// Marks NaN as the missing value: the vector form.
struct NanMarker {};

template <typename Missing>
void chunk_sums(MatrixView x, std::size_t begin, std::size_t end, const Missing& missing, double* sum, double* count) {
  if constexpr (std::is_same_v<Missing, NanMarker>) {
    if (has_avx2()) {
      nan_sums_avx2(x, begin, end, sum, count);
    } else {
      nan_sums_baseline(x, begin, end, sum, count);
    }
  } else {
    observed_sums(x, begin, end, missing, sum, count);
  }
}

// The column means of the observed values in one pass over x: rows in fixed
// chunks on the pool, each summed in row order, the chunk sums then added in
// chunk order. A column without observed values is marked in `empty`.
template <typename Missing>
std::vector<double> observed_means(MatrixView x, Missing missing, std::vector<char>& empty) {
  const std::size_t d = x.cols;
  const std::size_t grain = preprocessing_internal::kRowGrain;
  const std::size_t chunks = std::max<std::size_t>(1, (x.rows + grain - 1) / grain);
  std::vector<double> sums(chunks * d, 0.0);
  std::vector<double> counts(chunks * d, 0.0);
  preprocessing_internal::for_row_chunks(x.rows, [&](std::size_t begin, std::size_t end) {
    const std::size_t at = begin / grain * d;
    chunk_sums(x, begin, end, missing, sums.data() + at, counts.data() + at);
  });
  std::vector<double> means(d, 0.0);
  for (std::size_t j = 0; j < d; ++j) {
    double sum = 0.0;
    double count = 0.0;
    for (std::size_t k = 0; k < chunks; ++k) {
      sum += sums[k * d + j];
      count += counts[k * d + j];
    }
    empty[j] = count == 0.0 ? 1 : 0;
    means[j] = count == 0.0 ? 0.0 : sum / count;
  }
  return means;
}

}  // namespace

std::expected<SimpleImputerModel, MlError> SimpleImputer::fit(MatrixView x) const {
  const std::size_t d = x.cols;
  SimpleImputerModel model{std::vector<double>(d, fill_value), missing_values, d, add_indicator};
  if (strategy == ImputeStrategy::Constant) return model;
  const MissingTest missing(missing_values);
  std::vector<char> empty(d, 0);
  if (strategy == ImputeStrategy::Mean) {
    model.statistics = std::isnan(missing_values) ? observed_means(x, NanMarker{}, empty)
                                                  : observed_means(x, missing, empty);
  } else {
    parallel::for_each(d, [&](std::size_t j) {
      std::vector<double> values;
      values.reserve(x.rows);
      for (std::size_t i = 0; i < x.rows; ++i)
        if (const double v = x(i, j); !missing(v)) values.push_back(v);
      if (values.empty()) {
        empty[j] = 1;
        return;
      }
      model.statistics[j] = strategy == ImputeStrategy::Median ? median_of(values) : most_frequent_of(values);
    });
  }
  for (std::size_t j = 0; j < d; ++j)
    if (empty[j]) return std::unexpected(MlError::invalid_input("all values in feature " + std::to_string(j) + " are missing"));
  return model;
}

namespace {

// Imputed values, then (with indicators) the d flags after them in each row:
// a missing entry takes its column's statistic, and flags 1.0.
template <typename Missing>
void impute_into(MatrixView x, const std::vector<double>& statistics, bool indicators, double* out, Missing missing) {
  const double* stat = statistics.data();
  const std::size_t width = indicators ? 2 * x.cols : x.cols;
  preprocessing_internal::map_columns_into(x, out, width, [&](double v, std::size_t j) {
    const double fill = stat[j];  // read whether or not it is used, so the choice needs no branch
    return missing(v) ? fill : v;
  });
  if (indicators) {
    preprocessing_internal::map_columns_into(x, out + x.cols, width,
                                             [&](double v, std::size_t) { return missing(v) ? 1.0 : 0.0; });
  }
}

}  // namespace

std::expected<void, MlError> SimpleImputerModel::transform_into(MatrixView x, double* out) const {
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok) return ok;
  // The NaN marker, by far the usual one, gets a loop of its own: a plain
  // self-comparison that compiles to a select per element.
  if (std::isnan(missing_values)) {
    impute_into(x, statistics, add_indicator, out, [](double v) { return v != v; });
  } else {
    impute_into(x, statistics, add_indicator, out, preprocessing_internal::MissingTest(missing_values));
  }
  return {};
}

std::expected<Matrix, MlError> SimpleImputerModel::transform(MatrixView x) const {
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok)
    return std::unexpected(ok.error());
  Matrix out(x.rows, output_width());
  if (auto ok = transform_into(x, out.data.data()); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace rudivir::ml
