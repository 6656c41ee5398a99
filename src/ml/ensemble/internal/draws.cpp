/*
 * Turns a random state into member seeds and supplies the arithmetic around sampling: bounded
 * indices, rounded counts, split thresholds and copies of chosen rows and columns. The index draw
 * advances the caller's generator, so the order of calls decides the results. The matrix copies
 * size their storage through the overflow check first, then fill it row by row.
 */
#include "ml/ensemble/internal/draws.h"

#include <bit>
#include <cmath>

#include "ml/core/random.h"
#include "ml/core/saturating_cast.h"

namespace rudivir::ml::ensemble_internal {

std::vector<std::uint64_t> member_seeds(std::optional<std::uint64_t> random_state, std::size_t count) {
  ChaChaRng ensemble = seeded_rng(random_state, kEstimatorRounds);
  std::vector<std::uint64_t> seeds = sized_vector<std::uint64_t>(count);
  // Each member takes one ensemble draw, so under a fixed random_state a larger count keeps the
  // earlier seeds.
  for (std::uint64_t& seed : seeds) seed = ChaChaRng::from_seed(ensemble.next_u64(), kEstimatorRounds).next_u64();
  return seeds;
}

std::uint64_t uniform_index_u64(ChaChaRng& rng, std::uint64_t n) {
  if (n == 0) return 0;
  // Accepting n << countl_zero(n) low words gives every index equally many draws: for n = 6,
  // exactly 2^61 each, with a quarter of draws rejected.
  const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(rng.next_u64()) * n;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

std::uint64_t rounded_count(double fraction, std::size_t total) {
  return saturating_cast<std::uint64_t>(std::round(fraction * static_cast<double>(total)));
}

double drawn_threshold(double lo, double hi, double u) {
  const double span = hi - lo;
  if (std::isinf(span) && std::isfinite(lo) && std::isfinite(hi)) {
    // Halving before subtracting keeps the difference finite, and adding it in two steps keeps the
    // sums in range.
    const double half = (hi * 0.5 - lo * 0.5) * u;
    return lo + half + half;
  }
  return lo + span * u;
}

std::size_t ceil_sqrt(std::size_t p) {
  // Only a first guess, corrected by the loops: p = 10 gives 3, raised to 4 because 9 < 10.
  std::size_t k = static_cast<std::size_t>(std::sqrt(static_cast<double>(p)));
  while (k > 0 && (k - 1) * (k - 1) >= p) --k;
  while (k * k < p) ++k;
  return k;
}

std::size_t checked_product(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  // A wrapped product would allocate too little, and the gather loops would write past its end.
  if (__builtin_mul_overflow(a, b, &product)) throw std::bad_alloc();
  return product;
}

Matrix gather(MatrixView x, std::span<const std::size_t> rows, std::span<const std::size_t> cols) {
  Matrix out;
  out.rows = rows.size();
  out.cols = cols.size();
  out.data = sized_vector<double, MatrixStorage::allocator_type>(checked_product(rows.size(), cols.size()));
  double* dst = out.data.data();
  for (const std::size_t r : rows) {
    // Strides count doubles, not bytes; row indices are not checked here.
    const double* row = x.data + static_cast<std::ptrdiff_t>(r) * x.row_stride;
    for (const std::size_t c : cols) *dst++ = row[static_cast<std::ptrdiff_t>(c) * x.col_stride];
  }
  return out;
}

Matrix gather_rows(MatrixView x, std::span<const std::size_t> rows) {
  Matrix out;
  out.rows = rows.size();
  out.cols = x.cols;
  out.data = sized_vector<double, MatrixStorage::allocator_type>(checked_product(rows.size(), x.cols));
  double* dst = out.data.data();
  for (const std::size_t r : rows) {
    const double* row = x.data + static_cast<std::ptrdiff_t>(r) * x.row_stride;
    for (std::size_t c = 0; c < x.cols; ++c) *dst++ = row[static_cast<std::ptrdiff_t>(c) * x.col_stride];
  }
  return out;
}

std::vector<double> gather(VectorView y, std::span<const std::size_t> rows) {
  std::vector<double> out = sized_vector<double>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = y[rows[i]];
  return out;
}

}  // namespace rudivir::ml::ensemble_internal
