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

std::vector<double> kernel_sums(const Matrix& x, const KernelFn& kernel, std::span<const std::size_t> active,
                                std::span<const double> weight, std::span<const std::size_t> at,
                                const KernelCache* rows) {
  std::vector<double> out(at.size(), 0.0);
  if (active.empty()) return out;
  const SampleColumns columns(x, active);
  std::vector<double> coef(active.size());
  for (std::size_t k = 0; k < active.size(); ++k) coef[k] = weight[active[k]];
  const std::size_t cost = at.size() * active.size() * (x.cols + 1);
  const std::size_t grain = cost < 65536 ? std::max<std::size_t>(at.size(), 1) : 8;
  parallel::for_each_chunk(at.size(), grain, [&](std::size_t begin, std::size_t end) {
    std::vector<double> values(active.size());
    for (std::size_t t = begin; t < end; ++t) {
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
