// What the ensembles share: per-member seeds, the bounded draws on 64-bit words,
// the row and column counts derived from float settings, and gathering a block
// of rows and columns into an owned matrix with checked sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "ml/core/chacha.h"
#include "ml/core/matrix.h"

namespace rudivir::ml::ensemble_internal {

// One seed per member, drawn in member order before any member is fitted: the
// first 64-bit draw of a fresh generator seeded from the ensemble generator's
// next 64-bit draw (the ensemble generator from random_state, else from entropy).
std::vector<std::uint64_t> member_seeds(std::optional<std::uint64_t> random_state, std::size_t count);

// Uniform in [0, n) by the widening multiply with rejection, always on 64-bit draws.
std::uint64_t uniform_index_u64(ChaChaRng& rng, std::uint64_t n);

// round(fraction * total), half away from zero; negative or NaN gives 0, and
// anything beyond the integer range saturates.
std::uint64_t rounded_count(double fraction, std::size_t total);

// lo + (hi - lo) * u for u in [0, 1), kept finite when hi - lo overflows.
double drawn_threshold(double lo, double hi, double u);

// The smallest k with k * k >= p.
std::size_t ceil_sqrt(std::size_t p);

// a * b, or std::bad_alloc when the product cannot be an allocation size.
std::size_t checked_product(std::size_t a, std::size_t b);

// Rows `rows` of x (in that order, repeats kept) restricted to `cols`, row-major.
Matrix gather(MatrixView x, std::span<const std::size_t> rows, std::span<const std::size_t> cols);
// The same with every column.
Matrix gather_rows(MatrixView x, std::span<const std::size_t> rows);
std::vector<double> gather(VectorView y, std::span<const std::size_t> rows);

// A vector of n values, refusing sizes no allocation can hold with std::bad_alloc.
template <typename T, typename Allocator = std::allocator<T>>
std::vector<T, Allocator> sized_vector(std::uint64_t n) {
  std::vector<T, Allocator> out;
  if (n > out.max_size()) throw std::bad_alloc();
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace rudivir::ml::ensemble_internal
