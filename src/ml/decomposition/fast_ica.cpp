/*
 * Separates centred data into independent components by fixed-point iteration on a contrast
 * function. The fit optionally whitens the data, draws a Gaussian starting matrix and hands both
 * to one of two solvers: ica_parallel updates the rows of W together and re-orthogonalises them
 * with sym_decorrelation, while ica_deflation finds them one after another. Both use the update
 * E[g(w·x)·x] - E[g′(w·x)]·w. The unmixing matrix is then combined with the whitening, so a
 * transform needs just the mean and the components.
 */
#include "ml/decomposition/fast_ica.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>

#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/vector_tanh.h"
#include "ml/decomposition/internal/dense.h"
#include "ml/decomposition/internal/symmetric_eigen.h"
#include "ml/decomposition/internal/vector_math.h"
#include "ml/linalg/decomposition.h"
#include "ml/linalg/solvers.h"

namespace rudivir::ml {

namespace di = decomposition_internal;

namespace {

constexpr std::size_t kSampleBlock = 128;

// g(u) and g′(u) of the contrast, one transcendental call per element.
inline void contrast(IcaFunction fun, double u, double& g, double& dg) {
  // u is taken by value, which lets ica_parallel pass the same element as u and as g and have it
  // overwritten in place.
  switch (fun) {
    case IcaFunction::Logcosh: {
      const double t = std::tanh(u);
      g = t;
      dg = 1.0 - t * t;
      return;
    }
    case IcaFunction::Exp: {
      const double e = std::exp(u * u * -0.5);
      g = u * e;
      dg = (1.0 - u * u) * e;
      return;
    }
    case IcaFunction::Cube:
      g = u * u * u;
      dg = u * u * 3.0;
      return;
  }
}

double dot(const double* a, const double* b, std::size_t k) {
  double s = 0.0;
  for (std::size_t t = 0; t < k; ++t) s += a[t] * b[t];
  return s;
}

}  // namespace

// Returns (W·Wᵀ)^(-1/2)·W, which makes the rows orthonormal when they are independent, and treats
// them alike instead of favouring the first. For W = diag(2, 1) the eigenvalues are 4 and 1, the
// factors 0.5 and 1, and the result is the identity.
std::expected<Matrix, MlError> sym_decorrelation(MatrixView w) {
  const Matrix m = di::times_transposed(w, w);
  const std::size_t r = m.rows;
  // W·Wᵀ is symmetric positive semidefinite: its eigenvectors are its singular
  // vectors, found by the cheaper symmetric solver. Its row-major buffer is its
  // column-major form.
  const Eigen::Map<const Eigen::MatrixXd> gram(m.data.data(), static_cast<Eigen::Index>(r),
                                               static_cast<Eigen::Index>(r));
  const di::EigenPairs pairs = di::leading_symmetric_pairs(gram, r);
  // U·diag(d)·Uᵀ, then times W.
  Matrix scaled(r, r), u(r, r);
  for (std::size_t j = 0; j < r; ++j) {
    const double s = pairs.values[j];
    // A direction with almost no weight is dropped; its inverse root would blow rounding noise up.
    const double d = s > 1e-15 ? 1.0 / std::sqrt(s) : 0.0;
    for (std::size_t i = 0; i < r; ++i) {
      const double v = pairs.vectors(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      u(i, j) = v;
      scaled(i, j) = v * d;
    }
  }
  const Matrix inverse_root = di::times_transposed(scaled.view(), u.view());
  return di::times(inverse_root.view(), w);
}

// Expects w with orthonormal rows, as the stopping test assumes, and n equal to the number of
// samples, since it turns the sums into means. With max_iter 0 the starting w comes back with
// n_iter 0.
std::expected<IcaResult, MlError> ica_parallel(MatrixView x1, Matrix w, double n, const FastICA& config) {
  IcaResult out{std::move(w), 0};
  const std::size_t nc = out.w.rows, k = out.w.cols, samples = x1.rows;
  // G·X1 and the row sums of G′ over fixed blocks of samples on the pool, the
  // blocks' partial sums added in block order: the blocks depend on n only.
  const std::size_t blocks = (samples + kSampleBlock - 1) / kSampleBlock;
  // One slice of partial sums per block, so tasks running at once do not write to the same
  // elements. 300 samples make 3 blocks of 128, 128 and 44.
  std::vector<double> part_w1(blocks * nc * k), part_dg(blocks * nc);
  // The samples row-major and contiguous, so the sums run along plain rows.
  const Matrix owned = x1.is_contiguous_row_major() ? Matrix() : Matrix::copy_of(x1);
  // The span points either into the caller's data or into owned, so owned has to live as long as
  // the loop.
  const std::span<const double> rows =
      x1.is_contiguous_row_major() ? std::span<const double>(x1.data, samples * k) : std::span<const double>(owned.data);
  // Each block's rows of Pᵀ = X1·Wᵀ, turned into g in place, in a buffer of its own.
  std::vector<double> projected(samples * nc);
  Matrix wt(k, nc);
  for (std::uint64_t it = 0; it < config.max_iter; ++it) {
    std::fill(part_w1.begin(), part_w1.end(), 0.0);
    // The g′ sums are built with +=, so the previous pass's values have to be cleared first.
    std::fill(part_dg.begin(), part_dg.end(), 0.0);
    // out.w is replaced at the end of each pass, so its transpose is rebuilt before the tasks read
    // it.
    for (std::size_t a = 0; a < nc; ++a)
      for (std::size_t t = 0; t < k; ++t) wt(t, a) = out.w(a, t);
    parallel::for_each(blocks, [&](std::size_t b) {
      const std::size_t begin = b * kSampleBlock, end = std::min(samples, begin + kSampleBlock);
      const std::size_t count = end - begin;
      // The block's projections turned into g (logcosh's tangents at once, in
      // vector lanes), then the row sums of g′.
      const std::span<double> g(projected.data() + begin * nc, count * nc);
      di::project_rows(rows.data() + begin * k, k, wt.data.data(), nc, count, g.data());
      double* dg_sum = &part_dg[b * nc];
      if (config.fun == IcaFunction::Logcosh) {
        vector_tanh_in_place(g.data(), g.size());
        for (std::size_t j = 0; j < count; ++j)
          for (std::size_t a = 0; a < nc; ++a) {
            // The buffer now holds tanh(u), from which g′ = 1 - tanh² follows without the original
            // projection.
            const double t = g[j * nc + a];
            dg_sum[a] += 1.0 - t * t;
          }
      } else {
        for (std::size_t j = 0; j < count; ++j)
          for (std::size_t a = 0; a < nc; ++a) {
            double dg = 0.0;
            contrast(config.fun, g[j * nc + a], g[j * nc + a], dg);
            dg_sum[a] += dg;
          }
      }
      // Has to run after the loops above: the buffer must hold g(u), not the raw projections, for
      // this to give the sum of g·x.
      di::accumulate_gram(g.data(), nc, rows.data() + begin * k, k, count, &part_w1[b * nc * k]);
    });
    Matrix w1(nc, k);
    std::vector<double> mean_dg(nc, 0.0);
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::size_t i = 0; i < nc * k; ++i) w1.data[i] += part_w1[b * nc * k + i];
      for (std::size_t a = 0; a < nc; ++a) mean_dg[a] += part_dg[b * nc + a];
    }
    for (std::size_t a = 0; a < nc; ++a) mean_dg[a] /= n;
    // The fixed-point step uses the old W, so out.w stays untouched until the change has been
    // measured.
    for (std::size_t i = 0; i < nc; ++i)
      for (std::size_t t = 0; t < k; ++t) w1(i, t) = w1(i, t) / n - mean_dg[i] * out.w(i, t);
    auto decorrelated = sym_decorrelation(w1.view());
    if (!decorrelated) return std::unexpected(std::move(decorrelated.error()));
    w1 = std::move(*decorrelated);
    double lim = 0.0;
    for (std::size_t i = 0; i < nc; ++i) {
      // For unit rows the absolute dot product is 1 when the direction is unchanged. The sign is
      // ignored since a component's sign is arbitrary: a flipped row gives 0, a turn by 60 degrees
      // gives 0.5.
      const double change = std::abs(std::abs(dot(&w1.data[i * k], &out.w.data[i * k], k)) - 1.0);
      if (change > lim) lim = change;  // a NaN never raises it
    }
    out.w = std::move(w1);
    out.n_iter = it + 1;
    // The comparison is strict, so a tol of 0 runs through to max_iter.
    if (lim < config.tol) break;
  }
  return out;
}

// Iterates one row of W at a time on the calling thread, keeping it orthogonal to the rows already
// stored. n_iter reports the largest count among the rows that converged or used up max_iter.
IcaResult ica_deflation(MatrixView x1, const Matrix& w0, const FastICA& config) {
  const std::size_t nc = w0.rows, k = w0.cols, samples = x1.rows;
  const double n = static_cast<double>(samples);
  IcaResult out{Matrix(nc, k), 0};
  std::vector<double> w(k), w1(k), p(samples);
  for (std::size_t c = 0; c < nc; ++c) {
    std::copy_n(w0.data.begin() + static_cast<std::ptrdiff_t>(c * k), k, w.begin());
    for (std::uint64_t it = 0; it < config.max_iter; ++it) {
      for (std::size_t j = 0; j < samples; ++j) {
        double s = 0.0;
        for (std::size_t t = 0; t < k; ++t) s += x1(j, t) * w[t];
        p[j] = s;
      }
      std::fill(w1.begin(), w1.end(), 0.0);
      double sum_dg = 0.0;
      for (std::size_t j = 0; j < samples; ++j) {
        double g = 0.0, dg = 0.0;
        contrast(config.fun, p[j], g, dg);
        sum_dg += dg;
        for (std::size_t t = 0; t < k; ++t) w1[t] += g * x1(j, t);
      }
      const double mean_dg = sum_dg / n;
      for (std::size_t t = 0; t < k; ++t) w1[t] = w1[t] / n - mean_dg * w[t];
      // Takes out the parts along earlier components; without it later rows could converge to a
      // component already found. It precedes the normalisation because the subtraction shortens
      // w1.
      for (std::size_t prev = 0; prev < c; ++prev) {
        const double* found = &out.w.data[prev * k];
        const double proj = dot(w1.data(), found, k);
        for (std::size_t t = 0; t < k; ++t) w1[t] -= proj * found[t];
      }
      const double norm = std::sqrt(dot(w1.data(), w1.data(), k));
      // Nothing usable is left to divide by, so w keeps its last iterate and is stored as it is.
      if (norm < 1e-15) break;
      for (double& v : w1) v /= norm;
      const double lim = std::abs(std::abs(dot(w1.data(), w.data(), k)) - 1.0);
      // The swap comes after the comparison, which needs both old and new vectors; the old one
      // left in w1 is cleared at the next pass.
      w.swap(w1);
      if (lim < config.tol) {
        out.n_iter = std::max<std::uint64_t>(out.n_iter, it + 1);
        break;
      }
      if (it + 1 == config.max_iter) out.n_iter = config.max_iter;
    }
    std::copy(w.begin(), w.end(), out.w.data.begin() + static_cast<std::ptrdiff_t>(c * k));
  }
  return out;
}

// Rejects non-finite values, fewer than 2 rows and too many components before doing any work.
// n_components defaults to the number of features.
std::expected<FittedFastICA, MlError> FastICA::fit(MatrixView x) const {
  if (auto finite = di::check_finite_rows(x); !finite) return std::unexpected(finite.error());
  const std::size_t n = x.rows, d = x.cols;
  if (n < 2) return std::unexpected(MlError::invalid_input("FastICA requires at least 2 samples"));
  const std::uint64_t nc = n_components.value_or(d);
  if (nc > d)
    return std::unexpected(MlError::invalid_parameter(
        "n_components", "must be <= n_features (" + std::to_string(d) + "), got " + std::to_string(nc)));

  FittedFastICA model;
  model.n_features_in = d;
  model.mean = di::column_means(x);
  Matrix xc = di::centred(x, model.mean);
  Matrix x1;
  if (whiten) {
    const Svd svd = ml::svd(xc.view());
    // The decomposition may hold fewer singular values than nc, and the whitened width follows the
    // smaller count.
    const std::size_t k = std::min<std::size_t>(svd.s.size(), nc);
    const double scale = std::sqrt(static_cast<double>(n - 1));
    Matrix whitening(k, d);
    for (std::size_t i = 0; i < k; ++i) {
      const double s = svd.s[i] > 1e-15 ? svd.s[i] : 1e-15;
      // Scaling by sqrt(n - 1)/σ gives the projected data unit sample variance. With n = 5 and σ =
      // 4 the factor is 0.5: the sum of squares 16 becomes 4, which over n - 1 is 1. The floor on
      // σ avoids a division by zero.
      for (std::size_t j = 0; j < d; ++j) whitening(i, j) = svd.vt(i, j) * scale / s;
    }
    x1 = di::times_transposed(xc.view(), whitening.view());
    model.whitening = std::move(whitening);
  } else {
    // Without whitening there is no projection to reduce the width, so W has to be square.
    if (nc != d)
      return std::unexpected(MlError::invalid_parameter("n_components", "must equal n_features when whiten=false"));
    x1 = std::move(xc);
  }

  ChaChaRng rng = seeded_rng(random_state);
  Matrix w0(nc, x1.cols);
  // Values are drawn in storage order, so changing the shape or the order of the draws changes the
  // start for a given seed.
  for (double& v : w0.data) v = standard_normal(rng);

  IcaResult result;
  if (algorithm == IcaAlgorithm::Parallel) {
    // The parallel solver needs an orthonormal start, whereas deflation takes the raw rows and
    // orthogonalises them as it goes.
    auto start = sym_decorrelation(w0.view());
    if (!start) return std::unexpected(std::move(start.error()));
    auto done = ica_parallel(x1.view(), std::move(*start), static_cast<double>(n), *this);
    if (!done) return std::unexpected(std::move(done.error()));
    result = std::move(*done);
  } else {
    result = ica_deflation(x1.view(), w0, *this);
  }
  model.n_iter = result.n_iter;
  // W·K acts directly on centred input features, so the whitening is not applied again when
  // transforming.
  model.components = model.whitening ? di::times(result.w.view(), model.whitening->view()) : std::move(result.w);
  // The pseudo-inverse also covers fewer components than features, where components is not square.
  // It maps sources back to centred features, so the mean must be added to recover the input
  // scale.
  model.mixing = pinv(model.components.view());
  return model;
}

std::expected<Matrix, MlError> FittedFastICA::transform(MatrixView x) const {
  if (auto ok = di::check_input(n_features_in, x); !ok) return std::unexpected(std::move(ok.error()));
  return di::project(x, mean, components);
}

}  // namespace rudivir::ml
