#include "ml/metrics/regression.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace rudivir::ml {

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

std::expected<double, MlError> median_absolute_error(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  const std::size_t n = t.size;
  std::vector<double> a(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = std::abs(t[i] - p[i]);
  // The median depends only on the values in ascending order, NaN last: a
  // selection finds the middle ones without sorting the whole list.
  const auto numbers_end = std::partition(a.begin(), a.end(), [](double v) { return !std::isnan(v); });
  const std::size_t numbers = static_cast<std::size_t>(numbers_end - a.begin());
  auto kth = [&](std::size_t k) {
    if (k >= numbers) return a[k];  // a NaN
    std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(k), numbers_end);
    return a[k];
  };
  if (n % 2 == 1) return kth(n / 2);
  const double lower = kth(n / 2 - 1);
  // After selecting position n/2 - 1 every later number is no smaller.
  const double upper = n / 2 < numbers ? *std::min_element(a.begin() + static_cast<std::ptrdiff_t>(n / 2), numbers_end)
                                       : a[n / 2];
  return (lower + upper) * 0.5;
}

std::expected<double, MlError> mean_squared_log_error(VectorView t, VectorView p) {
  if (auto ok = check_targets(t.size, p.size); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 0; i < t.size; ++i) {
    if (t[i] < 0) return std::unexpected(MlError::invalid_input("mean_squared_log_error requires non-negative y_true values"));
    if (p[i] < 0) return std::unexpected(MlError::invalid_input("mean_squared_log_error requires non-negative y_pred values"));
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < t.size; ++i) {
    const double d = std::log(t[i] + 1.0) - std::log(p[i] + 1.0);
    sum += d * d;
  }
  return sum / static_cast<double>(t.size);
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
