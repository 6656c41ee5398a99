/*
 * Factors dense matrices: full, thin and randomized SVD, thin QR, determinants and Cholesky. Work
 * is done on copies in Eigen's layout or in row-major order, so the input view is left as it was.
 * The randomized SVD sketches the range of A with Gaussian vectors, makes that sketch orthonormal
 * with thin_q, decomposes the small projection QᵀA and lifts its left vectors back through Q.
 * Non-finite input to the SVDs yields factors of the usual shapes filled with NaN, while invalid
 * arguments and a failed Cholesky are reported as MlError.
 */
#include "ml/linalg/decomposition.h"

#include <Eigen/Cholesky>
#include <Eigen/Householder>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ml/core/random.h"
#include "ml/core/parallel.h"
#include "ml/linalg/internal/eigen_bridge.h"
#include "ml/linalg/internal/ordered_product.h"
#include "ml/linalg/internal/panel_cholesky.h"
#include "ml/linalg/internal/panel_qr.h"
#include "ml/linalg/internal/randomized_svd.h"
#include "ml/linalg/internal/split_blas.h"
#include "ml/linalg/internal/tall_qr.h"
#include "ml/linalg/internal/thin_svd.h"

namespace rudivir::ml {
namespace {

using internal::EigenMatrix;

// Gives the NaN result the shapes a successful call would have, so callers can index it as usual;
// s has min(m, n) entries.
Svd nan_svd(std::size_t m, std::size_t n, std::size_t u_cols, std::size_t vt_rows) {
  return {internal::nan_matrix(m, u_cols), std::vector<double>(std::min(m, n), std::numeric_limits<double>::quiet_NaN()),
          internal::nan_matrix(vt_rows, n)};
}

std::vector<double> to_vector(const Eigen::VectorXd& v) { return {v.data(), v.data() + v.size()}; }

// Below the sizes the pool pays for, a matrix with at least as many rows as
// columns is factored by blocked panels on the caller and Q formed from their
// block reflectors: the range finder's sketches are n_components +
// n_oversamples wide, and column-by-column reflectors would leave most of their
// factorisation and all of Q's formation to vector updates.
EigenMatrix thin_q(EigenMatrix a) {
  const Eigen::Index k = std::min(a.rows(), a.cols());
  if (k == 0) return EigenMatrix(a.rows(), 0);
  // Both factor calls may decline, in which case the next route is tried. Multiplying Q by the k x
  // k identity writes out its k columns explicitly.
  if (auto tall = internal::TallQr::factor(a)) return tall->q_times(EigenMatrix::Identity(k, k));
  if (auto panels = internal::PanelQr::factor(a)) return panels->q_times(EigenMatrix::Identity(k, k));
  // Moving a is fine here because this branch returns; the code after it is reached only with more
  // columns than rows.
  if (a.rows() >= a.cols()) return internal::PanelQr::factor_here(std::move(a)).thin_q();
  Eigen::HouseholderQR<EigenMatrix> qr(a);
  EigenMatrix q = EigenMatrix::Identity(a.rows(), k);
  q.applyOnTheLeft(qr.householderQ());
  return q;
}

// Elimination of a row-major copy, calling pivot(value) for each diagonal entry;
// returns the row-swap sign, or 0 when a pivot falls below 1e-300.
template <typename Pivot>
double eliminate(MatrixView a, Pivot pivot) {
  const std::size_t n = a.rows;
  Matrix m = Matrix::copy_of(a);
  double sign = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t p = i;
    // Partial pivoting: the largest magnitude in the column becomes the pivot, which keeps the
    // factors f at most 1 in size for finite entries.
    double best = std::abs(m(i, i));
    for (std::size_t r = i + 1; r < n; ++r) {
      const double v = std::abs(m(r, i));
      if (v > best) {
        best = v;
        p = r;
      }
    }
    // A NaN pivot is not below the limit, so it goes on to the callback, where slogdet detects it.
    if (best < 1e-300) return 0.0;
    if (p != i) {
      std::swap_ranges(m.data.begin() + static_cast<std::ptrdiff_t>(i * n),
                       m.data.begin() + static_cast<std::ptrdiff_t>((i + 1) * n),
                       m.data.begin() + static_cast<std::ptrdiff_t>(p * n));
      // Each row swap negates the determinant, so the sign is tracked apart from the pivots.
      sign = -sign;
    }
    const double diag = m(i, i);
    for (std::size_t r = i + 1; r < n; ++r) {
      const double f = m(r, i) / diag;
      // Starts right of the pivot: the entries below it are never read again, so they are not
      // cleared. With m(i, i) = 2, a 1 below gives f = 0.5, and half the pivot row is subtracted.
      for (std::size_t c = i + 1; c < n; ++c) m(r, c) -= f * m(i, c);
    }
    pivot(diag);
  }
  return sign;
}

}  // namespace

Svd svd_full(MatrixView a) {
  const std::size_t m = a.rows, n = a.cols;
  // Checked before the solver runs, so NaN or infinity never enters its iterations.
  if (!internal::all_finite(a)) return nan_svd(m, n, m, n);
  const EigenMatrix e = internal::to_eigen(a);
  // An empty matrix has no singular values, but the full factors still need their square shapes,
  // so both are identities.
  if (m == 0 || n == 0)
    return {internal::to_matrix(EigenMatrix::Identity(e.rows(), e.rows())), {},
            internal::to_matrix(EigenMatrix::Identity(e.cols(), e.cols()))};
  Eigen::BDCSVD<EigenMatrix> svd(e, Eigen::ComputeFullU | Eigen::ComputeFullV);
  return {internal::to_matrix(svd.matrixU()), to_vector(svd.singularValues()),
          internal::to_matrix(svd.matrixV().transpose())};
}

Svd svd(MatrixView a) {
  const std::size_t m = a.rows, n = a.cols, k = std::min(m, n);
  if (!internal::all_finite(a)) return nan_svd(m, n, k, k);
  internal::ThinSvd t = internal::thin_svd(internal::to_eigen(a));
  return {internal::to_matrix(t.u), to_vector(t.s), internal::to_matrix(t.v.transpose())};
}

namespace {

using ConstRef = Eigen::Ref<const EigenMatrix>;

// Multiply-adds per block of the randomized SVD's products: about what a pool
// hand-over costs several times over.
constexpr double kSketchBlockWork = 1 << 19;

// block(begin, count) over [0, extent) in blocks of a multiple of `align` of at
// least kSketchBlockWork multiply-adds each, on the pool when there are several.
// The blocks depend on the shapes only.
template <typename Block>
void in_blocks(Eigen::Index extent, Eigen::Index align, double work_per_unit, Block&& block) {
  // Units needed to reach the block work, rounded up to the alignment. At 1000 multiply-adds per
  // unit that is 525, or 576 when aligned to 64; an extent of 2000 then makes 4 blocks, the last
  // of 272.
  const auto units = static_cast<Eigen::Index>(std::ceil(kSketchBlockWork / std::max(work_per_unit, 1.0)));
  const Eigen::Index per = (std::max<Eigen::Index>(units, 1) + align - 1) / align * align;
  const Eigen::Index count = (extent + per - 1) / per;
  // A single block, or an empty extent, runs directly on the caller.
  if (count < 2) {
    block(Eigen::Index{0}, extent);
    return;
  }
  parallel::for_each(static_cast<std::size_t>(count), [&](std::size_t b) {
    const Eigen::Index begin = static_cast<Eigen::Index>(b) * per;
    block(begin, std::min(per, extent - begin));
  });
}

// The randomized SVD's products, each block of rows (or of columns for Qᵀ·A) of
// the result written by its own product over the whole depth, so no sum is split
// or reordered. A build that splits its BLAS work keeps its own blocks.
EigenMatrix sketch_product(const ConstRef& a, const ConstRef& b) {  // A·B
  if constexpr (internal::kSplitBlas) return internal::product(a, b);
  EigenMatrix out(a.rows(), b.cols());
  in_blocks(a.rows(), 64, static_cast<double>(a.cols()) * static_cast<double>(b.cols()),
            [&](Eigen::Index begin, Eigen::Index rows) {
              internal::ordered_assign(out.middleRows(begin, rows), a.middleRows(begin, rows), false, b);
            });
  return out;
}

// Aᵀ·B; `by_rows` (A row after row, or null) is Aᵀ in the column-major layout
// the products read in place.
EigenMatrix sketch_transpose_product(const ConstRef& a, const ConstRef& b, const double* by_rows = nullptr) {
  if constexpr (internal::kSplitBlas) return internal::transpose_product(a, b);
  // The output is a.cols() by b.cols(), so splitting its longer side gives more blocks to share
  // out.
  const bool by_a = a.cols() >= b.cols();  // split the wider side's columns
  EigenMatrix out(a.cols(), b.cols());
  const double depth = static_cast<double>(a.rows());
  // A stored row after row is Aᵀ stored column after column, so this view transposes without a
  // copy. Without by_rows it is an empty view that the branches below leave alone.
  const Eigen::Map<const EigenMatrix> at(by_rows, by_rows != nullptr ? a.cols() : 0, by_rows != nullptr ? a.rows() : 0);
  if (by_a) {
    // A block of output rows corresponds to the same block of A's columns, so the tasks write
    // disjoint rows and B is shared for reading.
    in_blocks(a.cols(), 8, depth * static_cast<double>(b.cols()), [&](Eigen::Index begin, Eigen::Index cols) {
      if (by_rows != nullptr)
        internal::ordered_assign(out.middleRows(begin, cols), at.middleRows(begin, cols), false, b);
      else
        internal::ordered_assign(out.middleRows(begin, cols), a.middleCols(begin, cols), true, b);
    });
  } else {
    in_blocks(b.cols(), 8, depth * static_cast<double>(a.cols()), [&](Eigen::Index begin, Eigen::Index cols) {
      if (by_rows != nullptr)
        internal::ordered_assign(out.middleCols(begin, cols), at, false, b.middleCols(begin, cols));
      else
        internal::ordered_assign(out.middleCols(begin, cols), a, true, b.middleCols(begin, cols));
    });
  }
  return out;
}

EigenMatrix range_finder(const EigenMatrix& e, std::size_t k, std::size_t n_iter, ChaChaRng& rng,
                         const double* by_rows = nullptr) {
  EigenMatrix omega(e.cols(), static_cast<Eigen::Index>(k));
  // The draws are made one after another in row order, before any parallel product, so a given
  // generator state yields the same sketch.
  for (Eigen::Index i = 0; i < omega.rows(); ++i)
    for (Eigen::Index j = 0; j < omega.cols(); ++j) omega(i, j) = standard_normal(rng);
  EigenMatrix y = sketch_product(e, omega);
  // Each pass applies A·Aᵀ once more, which strengthens the leading directions against the rest.
  // Both intermediate results are made orthonormal first; otherwise the columns would drift
  // towards the same dominant direction and lose the smaller ones to rounding.
  for (std::size_t it = 0; it < n_iter; ++it) {
    const EigenMatrix q = thin_q(std::move(y));
    y = sketch_product(e, thin_q(sketch_transpose_product(e, q, by_rows)));
  }
  return thin_q(std::move(y));
}

}  // namespace

Matrix randomized_range_finder(MatrixView a, std::size_t k, std::size_t n_iter, ChaChaRng& rng) {
  return internal::to_matrix(range_finder(internal::to_eigen(a), k, n_iter, rng));
}

std::expected<Svd, MlError> randomized_svd(MatrixView a, std::size_t n_components, std::size_t n_oversamples,
                                           std::size_t n_iter, ChaChaRng& rng) {
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  // The data pointer is handed on only if rows follow each other without gaps, as the transposed
  // view in sketch_transpose_product assumes.
  return internal::randomized_svd_of(internal::to_eigen(a), n_components, n_oversamples, n_iter, rng, true,
                                     a.is_contiguous_row_major() ? a.data : nullptr);
}

Svd internal::randomized_svd_of(const EigenMatrix& a, std::size_t n_components, std::size_t n_oversamples,
                                std::size_t n_iter, ChaChaRng& rng, bool with_u, const double* by_rows) {
  const auto m = static_cast<std::size_t>(a.rows()), n = static_cast<std::size_t>(a.cols());
  // The sketch cannot have more columns than the rank allows: a 1000 x 50 matrix with 10
  // components and 10 oversamples uses 20, while 45 components would be held to 50.
  const std::size_t k = std::min(std::min(m, n), n_components + n_oversamples);
  const EigenMatrix q = range_finder(a, k, n_iter, rng, by_rows);
  const EigenMatrix b = sketch_transpose_product(q, a);
  // Only the leading rows of Vt are kept, so the thin decomposition of B suffices.
  if (!b.allFinite()) {
    const std::size_t c = std::min(n_components, k);
    Svd out = nan_svd(m, n, c, c);
    // nan_svd fills min(m, n) singular values, so they are cut to the c components returned.
    out.s.resize(c);
    if (!with_u) out.u = Matrix();
    return out;
  }
  internal::ThinSvd t = internal::thin_svd(b);
  // B may have fewer singular values than the components asked for, so the result can be smaller
  // than n_components.
  const auto c = static_cast<Eigen::Index>(std::min<std::size_t>(n_components, static_cast<std::size_t>(t.s.size())));
  Svd out{Matrix(), to_vector(t.s.head(c)), internal::to_matrix(t.v.leftCols(c).transpose())};
  // A is approximated by Q·B, so the left vectors of B become those of A after multiplying by Q.
  // Without with_u this product is skipped and u stays empty.
  if (with_u) out.u = internal::to_matrix(sketch_product(q, t.u.leftCols(c)));
  return out;
}

// Fixes the sign ambiguity of an SVD: the entry of largest magnitude in each U column is made
// non-negative. A column (0.6, -0.8) becomes (-0.6, 0.8), and the matching row of Vt is negated
// with it, so the product of the factors is unchanged. On equal magnitudes the last row decides.
void svd_flip(Matrix& u, Matrix& vt) {
  for (std::size_t j = 0; j < u.cols; ++j) {
    if (u.rows == 0) return;
    std::size_t best = 0;
    for (std::size_t i = 1; i < u.rows; ++i)
      if (std::abs(u(i, j)) >= std::abs(u(best, j))) best = i;
    if (!(u(best, j) < 0)) continue;
    for (std::size_t i = 0; i < u.rows; ++i) u(i, j) = -u(i, j);
    // A full U can have more columns than Vt has rows; the extra ones have no partner to flip.
    if (j < vt.rows)
      for (std::size_t c = 0; c < vt.cols; ++c) vt(j, c) = -vt(j, c);
  }
}

// Takes the same routes as thin_q in the same order, but keeps the factorisation long enough to
// read R as well.
Qr qr_thin(MatrixView a) {
  EigenMatrix e = internal::to_eigen(a);
  const Eigen::Index k = std::min(e.rows(), e.cols());
  if (k == 0) return {Matrix(a.rows, 0), Matrix(0, a.cols)};
  if (auto tall = internal::TallQr::factor(e))
    return {internal::to_matrix(tall->q_times(EigenMatrix::Identity(k, k))), internal::to_matrix(tall->r())};
  if (auto panels = internal::PanelQr::factor(e))
    return {internal::to_matrix(panels->q_times(EigenMatrix::Identity(k, k))), internal::to_matrix(panels->r())};
  if (e.rows() >= e.cols()) {
    const internal::PanelQr narrow = internal::PanelQr::factor_here(std::move(e));
    return {internal::to_matrix(narrow.thin_q()), internal::to_matrix(narrow.r())};
  }
  Eigen::HouseholderQR<EigenMatrix> qr(e);
  EigenMatrix q = EigenMatrix::Identity(e.rows(), k);
  q.applyOnTheLeft(qr.householderQ());
  // Eigen stores the reflectors below the diagonal of the same matrix; the triangular view
  // replaces them with zeros.
  EigenMatrix r = qr.matrixQR().topRows(k).triangularView<Eigen::Upper>();
  return {internal::to_matrix(q), internal::to_matrix(r)};
}

std::expected<double, MlError> det(MatrixView a) {
  if (a.rows != a.cols) return std::unexpected(MlError::invalid_input("determinant requires a square matrix"));
  double product = 1.0;
  const double sign = eliminate(a, [&](double pivot) { product *= pivot; });
  // A sign of 0 means elimination stopped early, so the product covers only some of the pivots and
  // must not be used.
  if (sign == 0.0) return 0.0;
  return sign * product;
}

// Sums logarithms instead of multiplying pivots, so large matrices do not overflow. Pivots 2 and
// -3 with one row swap give sign (-1)(-1) = 1 and logdet = ln 6. A non-square matrix gets the same
// answer as a singular one.
SignLogDet slogdet(MatrixView a) {
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  if (a.rows != a.cols) return {0.0, kNegInf};
  double logdet = 0.0;
  double sign = 1.0;
  bool finite = true;
  const double swaps = eliminate(a, [&](double pivot) {
    if (!std::isfinite(pivot)) finite = false;
    if (pivot < 0) sign = -sign;
    logdet += std::log(std::abs(pivot));
  });
  // Tested before the singular case, so a non-finite pivot met earlier wins over a later vanishing
  // one.
  if (!finite || std::isnan(logdet)) return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  if (swaps == 0.0) return {0.0, kNegInf};
  return {swaps * sign, logdet};
}

namespace {
constexpr std::size_t kCopyRows = 64;

MlError cholesky_failed() {
  return MlError::linear_algebra("Cholesky decomposition failed — matrix is not positive definite");
}
}  // namespace

std::expected<Matrix, MlError> cholesky(MatrixView a) {
  if (a.rows != a.cols) return std::unexpected(MlError::invalid_input("Cholesky requires a square matrix"));
  const std::size_t n = a.rows;
  internal::prepare_blas();
  // The lower triangle is copied row by row and factored where it lies.
  Matrix out = Matrix::uninitialized(n, n);
  parallel::for_each_chunk(n, kCopyRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* row = out.data.data() + i * n;
      // Only the lower triangle of the input is read, so an asymmetric matrix is not noticed.
      for (std::size_t j = 0; j <= i; ++j) row[j] = a(i, j);
      std::fill(row + i + 1, row + n, 0.0);
    }
  });
  if (!internal::cholesky_lower_in_place(out.data.data(), n, n)) return std::unexpected(cholesky_failed());
  // Clears the strict upper triangle again, so the result is lower triangular whatever the
  // factorisation left there.
  parallel::for_each_chunk(n, kCopyRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) std::fill(out.data.data() + i * n + i + 1, out.data.data() + (i + 1) * n, 0.0);
  });
  return out;
}

}  // namespace rudivir::ml
