#include "ml/svm/internal/common.h"

#include <algorithm>
#include <cmath>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"

namespace rudivir::ml::svm_internal {

std::expected<double, MlError> resolve_gamma(std::optional<double> gamma, std::size_t n_features, bool one_class) {
  if (gamma) {
    if (auto ok = check_param_range("gamma", *gamma, 0.0, std::nullopt); !ok) return std::unexpected(ok.error());
    return *gamma;
  }
  if (one_class) return 1.0 / static_cast<double>(std::max<std::size_t>(n_features, 1));
  if (n_features == 0) return std::unexpected(MlError::invalid_input("X has 0 features"));
  return 1.0 / static_cast<double>(n_features);
}

std::vector<double> distinct_labels(VectorView y) {
  std::vector<double> labels = copy_of(y);
  // y is not scanned for NaN, so the order must stay a strict one with NaN in it
  // (NaN sorts last and is one label).
  std::sort(labels.begin(), labels.end(),
            [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  labels.erase(std::unique(labels.begin(), labels.end(),
                           [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }),
               labels.end());
  return labels;
}

Matrix gather_rows(const Matrix& x, std::span<const std::size_t> rows) {
  Matrix out(rows.size(), x.cols);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto src = x.row(rows[r]);
    std::copy(src.begin(), src.end(), out.data.begin() + static_cast<std::ptrdiff_t>(r * x.cols));
  }
  return out;
}

std::vector<double> copy_of(VectorView y) {
  std::vector<double> out(y.size);
  for (std::size_t i = 0; i < y.size; ++i) out[i] = y[i];
  return out;
}

namespace {

// Whether targets t to t + 3 all have cached rows, which go into four.
bool cached_four(const KernelCache* rows, std::span<const std::size_t> at, std::size_t t,
                 const KernelRow* (&four)[4]) {
  if (!rows || t + 4 > at.size()) return false;
  for (std::size_t u = 0; u < 4; ++u)
    if (!(four[u] = rows->peek(at[t + u]))) return false;
  return true;
}

}  // namespace

std::vector<double> kernel_sums(const Matrix& x, const KernelFn& kernel, std::span<const std::size_t> active,
                                std::span<const double> weight, std::span<const std::size_t> at,
                                const KernelCache* rows) {
  std::vector<double> out(at.size(), 0.0);
  if (active.empty()) return out;
  const SampleColumns columns(x, active);
  std::vector<double> coef(active.size());
  for (std::size_t k = 0; k < active.size(); ++k) coef[k] = weight[active[k]];
  // A target whose row is cached costs one product per active sample (four
  // targets summed side by side), another one kernel evaluation per active
  // sample: totals worth less than a few hundred microseconds stay on this thread.
  std::size_t cached = 0;
  if (rows)
    for (const std::size_t t : at) cached += rows->peek(t) != nullptr;
  const std::size_t cost = (cached + (at.size() - cached) * (x.cols + 1)) * active.size();
  const std::size_t grain = cost < (std::size_t{1} << 18) ? std::max<std::size_t>(at.size(), 1) : 8;
  parallel::for_each_chunk(at.size(), grain, [&](std::size_t begin, std::size_t end) {
    std::vector<double> values(active.size());
    for (std::size_t t = begin; t < end; ++t) {
      // Four cached targets in a row are summed side by side: four independent
      // chains of adds, each in active order.
      const KernelRow* four[4];
      if (t + 4 <= end && cached_four(rows, at, t, four)) {
        const double *r0 = four[0]->data(), *r1 = four[1]->data(), *r2 = four[2]->data(), *r3 = four[3]->data();
        double f0 = 0.0, f1 = 0.0, f2 = 0.0, f3 = 0.0;
        for (std::size_t k = 0; k < active.size(); ++k) {
          const std::size_t a = active[k];
          f0 += coef[k] * r0[a];
          f1 += coef[k] * r1[a];
          f2 += coef[k] * r2[a];
          f3 += coef[k] * r3[a];
        }
        out[t] = f0;
        out[t + 1] = f1;
        out[t + 2] = f2;
        out[t + 3] = f3;
        t += 3;
        continue;
      }
      if (const KernelRow* row = rows ? rows->peek(at[t]) : nullptr) {
        double f = 0.0;
        for (std::size_t k = 0; k < active.size(); ++k) f += coef[k] * (*row)[active[k]];
        out[t] = f;
        continue;
      }
      kernel.evaluate_samples(x.row(at[t]).data(), columns, 0, active.size(), values.data());
      double f = 0.0;
      for (std::size_t k = 0; k < active.size(); ++k) f += coef[k] * values[k];
      out[t] = f;
    }
  });
  return out;
}

std::expected<void, MlError> check_data(MatrixView x, VectorView y) {
  if (auto ok = check_consistent_length(x, y); !ok) return ok;
  return check_finite(x);
}

}  // namespace rudivir::ml::svm_internal
