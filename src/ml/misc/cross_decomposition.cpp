/*
 * Fits PLS regression, canonical PLS and CCA for a single target, and predicts from the result.
 * fit_cross_decomposition centres and, if asked, scales copies of X and y, then extracts one
 * component at a time: a weight vector w, scores t = X·w, loadings, and a deflation that removes t
 * before the next component. The three entry points at the end differ just in the flags they pass.
 * FittedCrossDecomposition::predict folds the stored weights and loadings into one coefficient per
 * feature and applies it with the saved means and deviations. Row passes in the fit go through
 * RowBlocks, which splits them over the pool.
 */
#include "ml/misc/cross_decomposition.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_loop.h"
#include "ml/linalg/internal/eigen_bridge.h"
#include "ml/linalg/solvers.h"
#include "ml/misc/internal/rows.h"

namespace rudivir::ml {

namespace {

// Cut-off under which a norm, a sum of squares or a deviation counts as zero and is not divided
// by.
constexpr double kTiny = 1e-15;

// The passes over the rows run in fixed blocks of rows of about 2^18 values (at
// least 4096 rows), one pool task each; sums over the rows add the blocks'
// partial sums in block order, so the results depend on the shape only. One
// block holds every row of a small input: its passes stay on the caller.
constexpr Eigen::Index kBlockValues = Eigen::Index{1} << 18;
constexpr Eigen::Index kMinBlockRows = 4096;

struct RowBlocks {
  // Ten columns give blocks of 26215 rows, so 30000 rows make two, the second of 3785. A hundred
  // columns would give 2622 and are raised to 4096. The inner max keeps zero columns from dividing
  // by zero.
  RowBlocks(Eigen::Index rows, Eigen::Index cols)
      : rows(rows), per_block(std::max(kMinBlockRows, (kBlockValues + cols - 1) / std::max<Eigen::Index>(cols, 1))) {}

  Eigen::Index rows;
  Eigen::Index per_block;
  std::size_t count() const { return static_cast<std::size_t>((rows + per_block - 1) / per_block); }
  Eigen::Index begin(std::size_t b) const { return static_cast<Eigen::Index>(b) * per_block; }
  Eigen::Index size(std::size_t b) const { return std::min(per_block, rows - begin(b)); }

  // body(begin, size) for every block.
  template <typename Body>
  void each(Body&& body) const {
    const std::size_t n = count();
    if (n <= 1) {
      body(Eigen::Index{0}, rows);
      return;
    }
    parallel::for_each(n, [&](std::size_t b) { body(begin(b), size(b)); });
  }

  // part(begin, size) summed over the blocks in block order.
  template <typename Result, typename Part>
  Result sum(Part&& part) const {
    // With no block or one, part is called directly, so zero rows still give a result of the right
    // shape.
    const std::size_t n = count();
    if (n <= 1) return part(Eigen::Index{0}, rows);
    // The sum starts empty, as the length of a zero vector is not known here; the first block's
    // result becomes the start.
    std::optional<Result> total = parallel::map_reduce(
        n, std::optional<Result>{}, [&](std::size_t b) -> Result { return part(begin(b), size(b)); },
        [](std::optional<Result> sum, Result block) {
          if (sum) {
            *sum += block;
          } else {
            sum.emplace(std::move(block));
          }
          return sum;
        });
    return std::move(*total);
  }
};

double dot(const RowBlocks& blocks, const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  return blocks.sum<double>([&](Eigen::Index at, Eigen::Index size) { return a.segment(at, size).dot(b.segment(at, size)); });
}

double squared_norm(const RowBlocks& blocks, const Eigen::VectorXd& a) { return dot(blocks, a, a); }

// X·w.
Eigen::VectorXd times(const RowBlocks& blocks, const Eigen::MatrixXd& x, const Eigen::VectorXd& w) {
  Eigen::VectorXd out(x.rows());
  // noalias skips a temporary, which is allowed as out overlaps neither x nor w; each block fills
  // its own segment.
  blocks.each([&](Eigen::Index at, Eigen::Index size) { out.segment(at, size).noalias() = x.middleRows(at, size) * w; });
  return out;
}

// Xᵀ·v.
Eigen::VectorXd transpose_times(const RowBlocks& blocks, const Eigen::MatrixXd& x, const Eigen::VectorXd& v) {
  return blocks.sum<Eigen::VectorXd>([&](Eigen::Index at, Eigen::Index size) -> Eigen::VectorXd {
    return x.middleRows(at, size).transpose() * v.segment(at, size);
  });
}

// Divides by n, as the feature deviations do. The mean is subtracted even from a centred v, which
// takes out its rounding residue.
double population_std(const RowBlocks& blocks, const Eigen::VectorXd& v) {
  const double mean = blocks.sum<double>([&](Eigen::Index at, Eigen::Index size) { return v.segment(at, size).sum(); }) /
                      static_cast<double>(v.size());
  const double squares = blocks.sum<double>(
      [&](Eigen::Index at, Eigen::Index size) { return (v.segment(at, size).array() - mean).square().sum(); });
  return std::sqrt(squares / static_cast<double>(v.size()));
}

// Xrᵀu divided by u·u (when above the cut-off), then by its norm (likewise).
Eigen::VectorXd weight_of(const RowBlocks& blocks, const Eigen::MatrixXd& xr, const Eigen::VectorXd& u) {
  // Dividing by u·u changes the length alone, which the norm then sets to 1. A zero Xrᵀu comes
  // back as zero, so a target with nothing left to explain yields a zero component.
  Eigen::VectorXd w = transpose_times(blocks, xr, u);
  const double uu = squared_norm(blocks, u);
  if (uu > kTiny) w /= uu;
  const double norm = w.norm();
  if (norm > kTiny) w /= norm;
  return w;
}

}  // namespace

// unit_scores rescales t inside the weight loop, and canonical_deflation picks what is taken off
// the target after each component. The rest of the fit is common to all three models.
std::expected<FittedCrossDecomposition, MlError> fit_cross_decomposition(MatrixView x, VectorView y,
                                                                         std::uint64_t n_components,
                                                                         std::uint64_t max_iter, double tol,
                                                                         bool scale, bool unit_scores,
                                                                         bool canonical_deflation) {
  if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_consistent_length(x, y); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_finite_target(y); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = x.rows, p = x.cols;
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  if (n_components > p)
    return std::unexpected(MlError::invalid_parameter(
        "n_components", "must be <= n_features (" + std::to_string(p) + "), got " + std::to_string(n_components)));
  const std::size_t k = static_cast<std::size_t>(n_components);
  const auto ni = static_cast<Eigen::Index>(n);
  const auto pi = static_cast<Eigen::Index>(p);

  FittedCrossDecomposition out;
  const RowBlocks blocks(ni, pi);
  Eigen::MatrixXd xr = internal::to_eigen(x);
  const Eigen::VectorXd mean =
      blocks.sum<Eigen::VectorXd>([&](Eigen::Index at, Eigen::Index size) -> Eigen::VectorXd {
        return xr.middleRows(at, size).colwise().sum().transpose();
      }) /
      static_cast<double>(n);
  blocks.each([&](Eigen::Index at, Eigen::Index size) { xr.middleRows(at, size).rowwise() -= mean.transpose(); });
  Eigen::VectorXd stds = Eigen::VectorXd::Ones(pi);
  if (scale) {
    // xr is centred by now, so its mean squares are the variances (divisor n).
    const Eigen::VectorXd squares = blocks.sum<Eigen::VectorXd>([&](Eigen::Index at, Eigen::Index size) -> Eigen::VectorXd {
      return xr.middleRows(at, size).colwise().squaredNorm().transpose();
    });
    for (Eigen::Index j = 0; j < pi; ++j) {
      const double s = std::sqrt(squares(j) / static_cast<double>(n));
      // A constant column gets a divisor of 1, here and in predict.
      stds(j) = s < kTiny ? 1.0 : s;
    }
    blocks.each([&](Eigen::Index at, Eigen::Index size) {
      xr.middleRows(at, size).array().rowwise() /= stds.transpose().array();
    });
  }
  out.x_mean.assign(mean.data(), mean.data() + p);
  out.x_std.assign(stds.data(), stds.data() + p);

  Eigen::VectorXd yr(ni);
  for (std::size_t i = 0; i < n; ++i) yr(static_cast<Eigen::Index>(i)) = y[i];
  out.y_mean = blocks.sum<double>([&](Eigen::Index at, Eigen::Index size) { return yr.segment(at, size).sum(); }) /
               static_cast<double>(n);
  yr.array() -= out.y_mean;
  out.y_std = 1.0;
  if (scale) {
    out.y_std = population_std(blocks, yr);
    // A constant target stays undivided, and its y_std near zero makes predict return about
    // y_mean.
    if (out.y_std > kTiny) yr /= out.y_std;
  }

  out.x_weights = Matrix(p, k);
  out.x_loadings = Matrix(p, k);
  out.y_weights.assign(k, 0.0);
  out.y_loadings.assign(k, 0.0);
  std::uint64_t count = 0;
  for (std::size_t c = 0; c < k; ++c) {
    Eigen::VectorXd u = yr;
    // Restarts for each component, so n_iter reports the passes of the last one.
    count = 0;
    if (max_iter > 0) {
      // With one target u is a multiple of yr throughout, so w normally settles in the first pass
      // and the second confirms it. A tol of 0 runs to max_iter.
      while (true) {
        const Eigen::VectorXd w = weight_of(blocks, xr, u);
        Eigen::VectorXd t = times(blocks, xr, w);
        if (unit_scores) {
          const double norm = std::sqrt(squared_norm(blocks, t));
          if (norm > kTiny) t /= norm;
        }
        const double tt = squared_norm(blocks, t);
        const double yt = dot(blocks, yr, t);
        const double coefficient = tt > kTiny ? yt / tt : yt;
        Eigen::VectorXd u_new = yr * coefficient;
        ++count;
        const Eigen::VectorXd step = u_new - u;
        const double change = std::sqrt(squared_norm(blocks, step));
        u = std::move(u_new);
        if (change < tol || count >= max_iter) break;
      }
    }
    // Recomputed from the final u, which the loop updated after its own w. With max_iter 0, u is
    // still yr and this is the sole pass.
    const Eigen::VectorXd w = weight_of(blocks, xr, u);
    const Eigen::VectorXd t = times(blocks, xr, w);
    const double tt = squared_norm(blocks, t);
    Eigen::VectorXd loading = transpose_times(blocks, xr, t);
    double q = dot(blocks, yr, t);
    if (tt > kTiny) {
      loading /= tt;
      q /= tt;
    }
    for (std::size_t j = 0; j < p; ++j) {
      out.x_weights(j, c) = w(static_cast<Eigen::Index>(j));
      out.x_loadings(j, c) = loading(static_cast<Eigen::Index>(j));
    }
    out.y_loadings[c] = q;
    // The target's weight is the sign of q, so q = −2.5 gives −1; a q within the cut-off is kept
    // as it is.
    out.y_weights[c] = std::abs(q) > kTiny ? q / std::abs(q) : q;
    // Removes what t explains, leaving the columns orthogonal to t so that the next component
    // finds a new direction. The weights and loadings must be taken before this.
    blocks.each([&](Eigen::Index at, Eigen::Index size) {
      xr.middleRows(at, size).noalias() -= t.segment(at, size) * loading.transpose();
    });
    if (canonical_deflation) {
      // With q above the cut-off, s is yr or −yr and d matches its sign, so d·s equals yr. For yr
      // = (1, −1) and weight 1, ss = ys = 2 and d = 1: yr becomes (0, 0) and later components get
      // zero weights.
      const Eigen::VectorXd s = yr * out.y_weights[c];
      const double ss = squared_norm(blocks, s);
      const double ys = dot(blocks, yr, s);
      const double d = ss > kTiny ? ys / ss : ys;
      yr -= d * s;
    } else {
      // Leaves the next component just the part of the target that t did not explain.
      yr -= q * t;
    }
  }
  out.n_iter = count;
  // A target near the largest doubles overflows its mean or spread: the fit
  // fails rather than predicting infinities.
  bool finite = !is_non_finite(out.y_mean) && !is_non_finite(out.y_std);
  for (const double v : out.y_loadings) finite &= !is_non_finite(v);
  if (!finite) return std::unexpected(MlError::numerical("target statistics are not finite \xE2\x80\x94 scale the target"));
  return out;
}

namespace {

// out[i] = y_mean + y_std · Σ_j (x(i, j) − mean_j) / std_j · coef_j: four lanes over
// the features (each row's own order, whatever its layout), the lanes added
// pairwise, then the features past the last four. Returns whether every entry of
// x was finite (then the caller reports the first one that is not).
RUDIVIR_VECTOR_LOOP bool scaled_predictions(MatrixView x, const double* mean, const double* std, const double* coef,
                                            double y_mean, double y_std, double* out) {
  // p = 10 gives lanes_end 8, leaving features 8 and 9 to the scalar loop.
  const std::size_t p = x.cols, lanes_end = p / kLaneCount * kLaneCount;
  // 0·v is NaN exactly where v is NaN or infinite, and stays NaN once summed.
  Lanes probe = {};
  double tail_probe = 0.0;
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double* row = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    Lanes acc = {};
    for (std::size_t j = 0; j < lanes_end; j += kLaneCount) {
      Lanes v, m, sd, c;
      // Adjacent features load in one copy; others are gathered one by one. Both give the same v,
      // so the layout does not change the prediction.
      if (x.col_stride == 1) {
        std::memcpy(&v, row + j, sizeof v);
      } else {
        v = Lanes{x(i, j), x(i, j + 1), x(i, j + 2), x(i, j + 3)};
      }
      std::memcpy(&m, mean + j, sizeof m);
      std::memcpy(&sd, std + j, sizeof sd);
      std::memcpy(&c, coef + j, sizeof c);
      probe += v * 0.0;
      acc += (v - m) / sd * c;
    }
    double v = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (std::size_t j = lanes_end; j < p; ++j) {
      tail_probe += x(i, j) * 0.0;
      v += (x(i, j) - mean[j]) / std[j] * coef[j];
    }
    out[i] = y_mean + y_std * v;
  }
  // NaN never equals 0.0, so one bad entry anywhere makes this false; finite entries add up to
  // exactly zero.
  return ((probe[0] + probe[1]) + (probe[2] + probe[3])) + tail_probe == 0.0;
}

}  // namespace

std::expected<std::vector<double>, MlError> FittedCrossDecomposition::predict(MatrixView x) const {
  const std::size_t p = x_mean.size(), k = y_loadings.size();
  // A non-finite entry is reported before a wrong width; the finiteness of the
  // right width is checked in the same pass as the predictions.
  const auto not_finite = [&]() -> std::unexpected<MlError> { return std::unexpected(check_predict_input(x).error()); };
  if (x.cols != p) {
    if (auto ok = check_predict_input(x); !ok) return std::unexpected(std::move(ok.error()));
    return std::unexpected(misc_internal::width_mismatch(p, x.cols));
  }
  // Pᵀ·W (k x k), then the coefficients W·pinv(PᵀW)·q on the scaled features.
  Matrix ptw(k, k);
  // Each weight column applies to X as deflated so far. W·pinv(PᵀW) turns them into weights on the
  // undeflated scaled X, which is what predict has.
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b) {
      double s = 0.0;
      for (std::size_t j = 0; j < p; ++j) s += x_loadings(j, a) * x_weights(j, b);
      ptw(a, b) = s;
    }
  // The pseudo-inverse copes with zero components, whose columns make PᵀW singular.
  const Matrix inverse = pinv(ptw.view());
  std::vector<double> rotated(k, 0.0);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b) rotated[a] += inverse(a, b) * y_loadings[b];
  std::vector<double> coef(p, 0.0);
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t a = 0; a < k; ++a) coef[j] += x_weights(j, a) * rotated[a];
  std::vector<double> out(x.rows);
  // out is filled either way and dropped on failure; not_finite then rescans x to build the error.
  if (!scaled_predictions(x, x_mean.data(), x_std.data(), coef.data(), y_mean, y_std, out.data())) return not_finite();
  return out;
}

std::expected<FittedCrossDecomposition, MlError> fit_pls_regression(const PlsConfig& c, MatrixView x, VectorView y) {
  return fit_cross_decomposition(x, y, c.n_components, c.max_iter, c.tol, c.scale, false, false);
}

std::expected<FittedCrossDecomposition, MlError> fit_pls_canonical(const PlsConfig& c, MatrixView x, VectorView y) {
  return fit_cross_decomposition(x, y, c.n_components, c.max_iter, c.tol, c.scale, false, true);
}

// CCA fixes scaling on and is the one entry point with unit scores.
std::expected<FittedCrossDecomposition, MlError> fit_cca(const CcaConfig& c, MatrixView x, VectorView y) {
  return fit_cross_decomposition(x, y, c.n_components, c.max_iter, c.tol, true, true, true);
}

}  // namespace rudivir::ml
