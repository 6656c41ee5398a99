/*
 * Fits a truncated principal component basis batch by batch, so that earlier rows need not be
 * kept. fit validates its input, builds a zeroed state and passes consecutive row ranges to
 * partial_fit, which replaces mean, variance, axes and singular values together. Each later update
 * reads what the previous one stored, so with truncation the result can depend on batch order and
 * size. transform only reads the state, projecting rows onto the axes now held.
 */
#include "ml/decomposition/incremental_pca.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/decomposition/internal/right_singular.h"
#include "ml/linalg/internal/eigen_bridge.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

namespace {

// The result points into x's own storage and keeps its strides, so it is valid only as long as x's
// data.
MatrixView row_range(MatrixView x, std::size_t begin, std::size_t end) {
  MatrixView out = x;
  out.data = x.data + static_cast<std::ptrdiff_t>(begin) * x.row_stride;
  out.rows = end - begin;
  return out;
}

// Population variances of the columns around the given means.
std::vector<double> column_variances(MatrixView x, const std::vector<double>& mean) {
  // Needs at least one row, since the final division would otherwise be 0/0; partial_fit returns
  // on an empty batch before calling this.
  std::vector<double> var(x.cols, 0.0);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t j = 0; j < x.cols; ++j) {
      const double delta = x(i, j) - mean[j];
      var[j] += delta * delta;
    }
  const double n = static_cast<double>(x.rows);
  for (double& v : var) v /= n;
  return var;
}

}  // namespace

std::expected<void, MlError> FittedIncrementalPCA::partial_fit(MatrixView batch) {
  if (auto finite = di::check_finite_rows(batch); !finite) return std::unexpected(finite.error());
  if (batch.rows == 0) return {};
  const std::size_t n = batch.rows, d = batch.cols;
  // The width is enforced only once rows have been seen; until then the first batch sets it.
  if (n_samples_seen > 0 && d != n_features) return std::unexpected(di::feature_mismatch(n_features, d));

  const std::vector<double> batch_mean = di::column_means(batch);
  const std::vector<double> batch_var = column_variances(batch, batch_mean);
  std::vector<double> new_mean, new_var;
  Matrix stack;
  double denominator = 0.0;
  if (n_samples_seen == 0) {
    new_mean = batch_mean;
    new_var = batch_var;
    stack = di::centred(batch, new_mean);
    // A single first row centres to zero, so the floor of 1 gives variance 0 instead of 0/0.
    denominator = std::max(static_cast<double>(n) - 1.0, 1.0);
  } else {
    const double s = static_cast<double>(n_samples_seen), nb = static_cast<double>(n), total = s + nb;
    new_mean.resize(d);
    new_var.resize(d);
    for (std::size_t j = 0; j < d; ++j) {
      new_mean[j] = (mean[j] * s + batch_mean[j] * nb) / total;
      const double delta = batch_mean[j] - mean[j];
      // Pooled variance plus a term for the gap between the means. Rows 1, 1 followed by 3, 3 have
      // variances 0 and 0, delta 2 and weight 2·2/4 = 1, giving 4/4 = 1 around the new mean 2.
      new_var[j] = (var[j] * s + batch_var[j] * nb + delta * delta * (nb * s / total)) / total;
    }
    const std::size_t old = singular_values.size();
    // The stack's Gram matrix is the sum of three scatters: the kept axes, the batch around its
    // own mean, and the mean shift in the last row. Centring the batch on new_mean instead would
    // count part of the shift twice.
    stack = Matrix(old + n + 1, d);
    for (std::size_t i = 0; i < old; ++i)
      for (std::size_t j = 0; j < d; ++j) stack(i, j) = singular_values[i] * components(i, j);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < d; ++j) stack(old + i, j) = batch(i, j) - batch_mean[j];
    const double shift = std::sqrt(s * nb / total);
    for (std::size_t j = 0; j < d; ++j) stack(old + n, j) = shift * (mean[j] - batch_mean[j]);
    denominator = std::max(total - 1.0, 1.0);
  }

  // Only the singular values and right vectors of the stack are read.
  const di::RightSingular svd = di::right_singular(internal::to_eigen(stack.view()));
  // A stack with few rows yields fewer axes than requested: 3 first rows with n_components 5 and d
  // 8 keep 3, and later batches can raise the count.
  const std::size_t z = std::min<std::size_t>(svd.s.size(), n_components);
  Matrix new_components(z, d);
  // vt is row-major with d columns, so its first z·d entries are the leading z axes.
  std::copy_n(svd.vt.data.begin(), z * d, new_components.data.begin());
  std::vector<double> new_singular(svd.s.begin(), svd.s.begin() + static_cast<std::ptrdiff_t>(z));
  std::vector<double> new_explained(n_components, 0.0);
  for (std::size_t i = 0; i < z; ++i) new_explained[i] = new_singular[i] * new_singular[i] / denominator;

  // Everything is computed: commit the whole new state at once.
  n_features = d;
  mean = std::move(new_mean);
  var = std::move(new_var);
  components = std::move(new_components);
  singular_values = std::move(new_singular);
  explained_variance = std::move(new_explained);
  n_samples_seen += n;
  return {};
}

std::expected<Matrix, MlError> FittedIncrementalPCA::transform(MatrixView x) const {
  if (auto ok = di::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  Matrix out = di::project(x, mean, components);
  if (whiten) {
    for (std::size_t j = 0; j < out.cols; ++j) {
      const double v = j < explained_variance.size() ? explained_variance[j] : 0.0;
      // Directions with almost no variance become 0 rather than being blown up by a huge factor.
      const double scale = v > 1e-15 ? 1.0 / std::sqrt(v) : 0.0;
      for (std::size_t i = 0; i < out.rows; ++i) out(i, j) *= scale;
    }
  }
  return out;
}

std::expected<FittedIncrementalPCA, MlError> IncrementalPCA::fit(MatrixView x) const {
  if (auto finite = di::check_finite_rows(x); !finite) return std::unexpected(finite.error());
  const std::size_t n = x.rows, d = x.cols;
  if (n < 2) return std::unexpected(MlError::invalid_input("IncrementalPCA requires at least 2 samples"));
  if (n_components > d)
    return std::unexpected(MlError::invalid_parameter(
        "n_components", "must be <= n_features (" + std::to_string(d) + "), got " + std::to_string(n_components)));
  if (batch_size && *batch_size == 0) return std::unexpected(MlError::invalid_parameter("batch_size", "must be >= 1"));

  FittedIncrementalPCA state;
  // These zeros only give the state its shape: with n_samples_seen at 0, the first partial_fit
  // replaces them without reading them.
  state.components = Matrix(n_components, d);
  state.explained_variance.assign(n_components, 0.0);
  state.mean.assign(d, 0.0);
  state.var.assign(d, 0.0);
  state.singular_values.assign(n_components, 0.0);
  state.n_features = d;
  state.n_components = n_components;
  state.whiten = whiten;
  // Capping at n keeps the step in range for a huge batch_size, and the zero check above ensures
  // the loop advances. With n = 10 and batch_size 4 the batches hold 4, 4 and 2 rows.
  const std::size_t step = batch_size ? static_cast<std::size_t>(std::min<std::uint64_t>(*batch_size, n)) : n;
  for (std::size_t start = 0; start < n; start += step) {
    const std::size_t end = std::min(n, start + step);
    if (auto folded = state.partial_fit(row_range(x, start, end)); !folded) return std::unexpected(folded.error());
  }
  return state;
}

}  // namespace rudivir::ml
