#include "ml/metrics/regression.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ml/core/parallel.h"

namespace rudivir::ml {

namespace {
// Below this many elements a pool loop costs more than it saves.
constexpr std::size_t kParallelTerms = 4096;
}  // namespace

std::expected<void, MlError> check_targets(std::size_t n_true, std::size_t n_pred) {
  if (n_true != n_pred) {
    return std::unexpected(MlError::dimension_mismatch("y_true has " + std::to_string(n_true) + " elements",
                                                       "y_pred has " + std::to_string(n_pred) + " elements"));
  }
  if (n_true == 0) return std::unexpected(MlError::invalid_input("y_true is empty"));
  return {};
}

std::expected<double, MlError> mean_squared_error(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  double sum = 0.0;
  for (std::size_t i = 0; i < t.size; ++i) {
    const double d = t[i] - p[i];
    sum += d * d;
  }
  return sum / static_cast<double>(t.size);
}

std::expected<double, MlError> mean_absolute_error(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  double sum = 0.0;
  for (std::size_t i = 0; i < t.size; ++i) sum += std::abs(t[i] - p[i]);
  return sum / static_cast<double>(t.size);
}

std::expected<double, MlError> root_mean_squared_error(VectorView t, VectorView p) {
  auto mse = mean_squared_error(t, p);
  if (!mse) return mse;
  return std::sqrt(*mse);
}

std::expected<double, MlError> mean_absolute_percentage_error(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  double sum = 0.0;
  for (std::size_t i = 0; i < t.size; ++i) {
    const double scale = std::abs(t[i]);
    if (scale < 1e-15) continue;
    sum += std::abs(t[i] - p[i]) / scale;
  }
  return sum / static_cast<double>(t.size);
}

std::expected<double, MlError> max_error(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  // Four running maxima side by side; the largest of a set does not depend on
  // the order it is taken in. A NaN difference makes its lane NaN for good
  // (nothing compares greater than NaN), so the result is NaN, as the
  // mean-based metrics give.
  double largest[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t n = t.size;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const double d = std::abs(t[i + lane] - p[i + lane]);
      largest[lane] = d > largest[lane] || d != d ? d : largest[lane];
    }
  }
  for (; i < n; ++i) {
    const double d = std::abs(t[i] - p[i]);
    largest[0] = d > largest[0] || d != d ? d : largest[0];
  }
  double result = largest[0];
  for (std::size_t lane = 1; lane < 4; ++lane) {
    result = largest[lane] > result || largest[lane] != largest[lane] ? largest[lane] : result;
  }
  return result;
}

namespace {

// The bits of a non-negative double (or a NaN with its sign cleared) order as
// the values do, NaN after infinity: selecting by key is selecting by value
// with NaN last.
constexpr unsigned kBucketShift = 48;  // sign, exponent and 4 mantissa bits
constexpr std::size_t kBuckets = std::size_t{1} << (64 - kBucketShift);

// The k-th smallest key (0-based) and, when `next`, the one after it. One
// histogram pass over the top bits finds their buckets; only those members are
// gathered and selected among, so the cost is a few streaming passes.
// Below this a plain selection over all keys is cheaper than the histogram.
constexpr std::size_t kRadixMin = 32768;

std::pair<std::uint64_t, std::uint64_t> select_keys(std::vector<std::uint64_t>& keys, std::size_t k, bool next) {
  if (keys.size() < kRadixMin) {
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
    const std::uint64_t lower = keys[k];
    if (!next) return {lower, lower};
    return {lower, *std::min_element(keys.begin() + static_cast<std::ptrdiff_t>(k) + 1, keys.end())};
  }
  std::vector<std::size_t> counts(kBuckets, 0);
  for (const std::uint64_t key : keys) ++counts[key >> kBucketShift];
  auto locate = [&](std::size_t rank) {
    std::size_t below = 0;
    std::size_t b = 0;
    while (below + counts[b] <= rank) below += counts[b++];
    return std::pair{b, rank - below};
  };
  const auto [b1, r1] = locate(k);
  const std::size_t b2 = next ? locate(k + 1).first : b1;
  std::vector<std::uint64_t> first;
  std::vector<std::uint64_t> second;
  first.reserve(counts[b1]);
  if (b2 != b1) second.reserve(counts[b2]);
  for (const std::uint64_t key : keys) {
    const std::size_t b = key >> kBucketShift;
    if (b == b1) {
      first.push_back(key);
    } else if (b == b2) {
      second.push_back(key);
    }
  }
  std::nth_element(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(r1), first.end());
  const std::uint64_t lower = first[r1];
  if (!next) return {lower, lower};
  if (b2 != b1) return {lower, *std::min_element(second.begin(), second.end())};
  // After the selection every later member of the bucket is no smaller.
  return {lower, *std::min_element(first.begin() + static_cast<std::ptrdiff_t>(r1) + 1, first.end())};
}

}  // namespace

std::expected<double, MlError> median_absolute_error(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  const std::size_t n = t.size;
  std::vector<std::uint64_t> keys(n);
  bool any_nan = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = std::abs(t[i] - p[i]);
    any_nan |= d != d;
    keys[i] = std::bit_cast<std::uint64_t>(d);
  }
  // A NaN difference makes the median NaN wherever it sits.
  if (any_nan) return std::numeric_limits<double>::quiet_NaN();
  if (n % 2 == 1) return std::bit_cast<double>(select_keys(keys, n / 2, false).first);
  const auto [lower, upper] = select_keys(keys, n / 2 - 1, true);
  return (std::bit_cast<double>(lower) + std::bit_cast<double>(upper)) * 0.5;
}

std::expected<double, MlError> mean_squared_log_error(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  const std::size_t n = t.size;
  // The first negative value decides the error, y_true's before y_pred's at the
  // same index.
  auto negative = [&](std::size_t i) -> std::optional<MlError> {
    if (t[i] < 0) return MlError::invalid_input("mean_squared_log_error requires non-negative y_true values");
    if (p[i] < 0) return MlError::invalid_input("mean_squared_log_error requires non-negative y_pred values");
    return std::nullopt;
  };
  auto term = [&](std::size_t i) {
    const double d = std::log(t[i] + 1.0) - std::log(p[i] + 1.0);
    return d * d;
  };
  double sum = 0.0;
  if (n < kParallelTerms) {
    for (std::size_t i = 0; i < n; ++i)
      if (auto error = negative(i)) return std::unexpected(std::move(*error));
    for (std::size_t i = 0; i < n; ++i) sum += term(i);
    return sum / static_cast<double>(n);
  }
  // The logarithms dominate: the pool checks and computes the terms in one pass,
  // each chunk noting its first negative index, and the sum still runs in index
  // order, so the result is the same bits. Every slot is written before it is
  // read: no zero-fill.
  const std::size_t chunks = (n + kParallelTerms - 1) / kParallelTerms;
  const std::unique_ptr<double[]> terms(new double[n]);
  const std::unique_ptr<std::size_t[]> first_bad(new std::size_t[chunks]);
  parallel::for_each(chunks, [&](std::size_t k) {
    const std::size_t begin = k * kParallelTerms, end = std::min(n, begin + kParallelTerms);
    std::size_t bad = n;
    if (t.stride == 1 && p.stride == 1) {
      const double* tv = t.data;
      const double* pv = p.data;
      for (std::size_t i = begin; i < end; ++i) {
        if ((tv[i] < 0 || pv[i] < 0) && bad == n) bad = i;
        const double d = std::log(tv[i] + 1.0) - std::log(pv[i] + 1.0);
        terms[i] = d * d;
      }
    } else {
      for (std::size_t i = begin; i < end; ++i) {
        if ((t[i] < 0 || p[i] < 0) && bad == n) bad = i;
        terms[i] = term(i);
      }
    }
    first_bad[k] = bad;
  });
  for (std::size_t k = 0; k < chunks; ++k)
    if (first_bad[k] != n) return std::unexpected(std::move(*negative(first_bad[k])));
  for (std::size_t i = 0; i < n; ++i) sum += terms[i];
  return sum / static_cast<double>(n);
}

std::expected<double, MlError> explained_variance_score(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  const std::size_t n = t.size;
  const double count = static_cast<double>(n);
  std::vector<double> r(n);
  double sum_r = 0.0;
  double sum_t = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = t[i] - p[i];
    sum_r += r[i];
    sum_t += t[i];
  }
  const double mean_r = sum_r / count;
  const double mean_t = sum_t / count;
  double var_r = 0.0;
  double var_t = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dr = r[i] - mean_r;
    const double dt = t[i] - mean_t;
    var_r += dr * dr;
    var_t += dt * dt;
  }
  var_r /= count;
  var_t /= count;
  if (var_t == 0.0) return 0.0;
  return 1.0 - var_r / var_t;
}

std::expected<double, MlError> r2_score(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  const std::size_t n = t.size;
  double sum_t = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum_t += t[i];
  const double mean_t = sum_t / static_cast<double>(n);
  double ss_res = 0.0;
  double ss_tot = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = t[i] - p[i];
    const double m = t[i] - mean_t;
    ss_res += d * d;
    ss_tot += m * m;
  }
  if (ss_tot == 0.0) return 0.0;
  return 1.0 - ss_res / ss_tot;
}

}  // namespace rudivir::ml
