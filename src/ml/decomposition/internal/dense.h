// Dense helpers shared by the decomposition fits and transforms: column means,
// centred copies, the projections (X − mean)·Wᵀ and the feature-count refusal.
// Products run through Eigen (in the .cpp only), so this header stays light.
#pragma once

#include <cstddef>
#include <expected>
#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml::decomposition_internal {

// Column sums divided by the row count; zeros for a matrix without rows.
std::vector<double> column_means(MatrixView x);
// X − mean, row by row, as a new row-major matrix (mean empty: a plain copy).
Matrix centred(MatrixView x, std::span<const double> mean);
// (X − mean)·Wᵀ, n×k, for W k×d; an empty mean means no centring. Each entry
// depends on its own row only (not on the other rows nor on the thread count).
Matrix project(MatrixView x, std::span<const double> mean, const Matrix& w);
// X·Wᵀ written row-major into `out` (x.rows × w.rows), on the calling thread:
// for callers that already split the rows. W is read in place when its rows are
// contiguous (a view that is not is copied on every call).
void project_rows_into(MatrixView x, MatrixView w, double* out);
void project_rows_into(MatrixView x, const Matrix& w, double* out);
// A·B for A n×k and B k×d.
Matrix times(MatrixView a, MatrixView b);
// A·Bᵀ for A n×d and B m×d.
Matrix times_transposed(MatrixView a, MatrixView b);
// The row chunks times and times_transposed compute an n-row product by: the
// number of chunks of kProductChunk rows (one chunk below 2·kProductChunk rows).
inline constexpr std::size_t kProductChunk = 256;
inline std::size_t product_chunks(std::size_t rows) {
  return rows < 2 * kProductChunk ? 1 : (rows + kProductChunk - 1) / kProductChunk;
}
// Chunk c's rows [begin, end) of an n-row product.
inline std::pair<std::size_t, std::size_t> product_chunk(std::size_t rows, std::size_t c) {
  if (rows < 2 * kProductChunk) return {0, rows};
  return {c * kProductChunk, std::min(rows, (c + 1) * kProductChunk)};
}
// One chunk of times (or times_transposed): A·B (A·Bᵀ) written row-major into
// `out`, on the calling thread; the rows of a product these chunks make carry
// the bits of times' rows.
void product_into(MatrixView a, MatrixView b, bool transposed, double* out);
// Whether product_into's A·B (or A·Bᵀ) of a rows × cols result over `depth` runs
// as one panel of this build's kernel: two-wide vectors without fused
// multiply-adds, four rows by four columns of the transposed result at a time,
// the whole depth in one block, and its rows (and columns) in one block or in
// blocks of whole groups of four. Such a product sums every entry from +0 in
// order of the depth, except where a two-row step pairs up: result columns
// [4·⌊cols/4⌋, 4·⌊cols/4⌋ + 2·⌊(cols mod 4)/2⌋), in the rows below 4·⌊rows/4⌋,
// sum their first 8·⌊depth/8⌋ terms as two sums, of the even and of the odd
// terms, added before the rest. Loops that must give the product's bits without
// calling it rely on this.
bool one_panel_product(std::size_t rows, std::size_t cols, std::size_t depth);
// DimensionMismatch "{expected} features" / "{got} features".
MlError feature_mismatch(std::size_t expected, std::size_t got);
// What transform checks of x (every fit here refuses a non-finite X): the
// width (feature_mismatch), then a non-finite value (check_predict_input,
// naming the row).
std::expected<void, MlError> check_input(std::size_t n_features, MatrixView x);
// check_finite's answer (the first non-finite element in row order decides, and
// its message), from a branch-free scan of row blocks, on the pool for large
// inputs: only a block that holds a non-finite element is searched element by
// element.
std::expected<void, MlError> check_finite_rows(MatrixView x);
// rows × cols elements, or std::bad_alloc when the count does not fit (the caller's
// allocation would fail the same way): n²-sized buffers are checked before use.
std::size_t checked_elements(std::size_t rows, std::size_t cols);

}  // namespace rudivir::ml::decomposition_internal
