// The two sweeps of one affinity-propagation iteration over the n x n row-major
// similarity S, responsibility R and availability A, four lanes at a time. Each
// entry is computed with the scalar expression of its own, and every column sum
// runs over the rows in increasing order, so the bits are those of plain loops.
#pragma once

#include <cstddef>

namespace rudivir::ml::cluster_internal {

// The two largest values of a row of A + S (as a multiset: a value repeated is
// both), and a position of the largest; the values start at -inf and NaN never
// counts. Positions tied at the largest value share it with the second, so
// which of them is kept does not change any message.
inline constexpr std::size_t kResponsibilityBand = 32;  // the widest column band

struct RowTop {
  double first;
  double second;
  std::size_t at;
};

RowTop row_top(const double* a_row, const double* s_row, std::size_t n);

// Columns [first, first + width) of R (width at most kResponsibilityBand) for
// every row in increasing order: R = damping R + (1 - damping) (S - the row's
// largest A + S over the other columns); sigma[c] (for those columns) = the sum
// over rows i != c of max(0, R[i][c]) with the new R.
void update_responsibility_band(const double* s, double* r, std::size_t n, std::size_t first, std::size_t width,
                                const RowTop* tops, double damping, double* sigma);

// Row i of A from the new R: A = damping A + (1 - damping) A_new, with
// A_new[i][i] = sigma[i] and otherwise min(0, diagonal_plus_sigma[k] - max(0,
// R[i][k])), where diagonal_plus_sigma[k] = R[k][k] + sigma[k].
void update_availability_row(const double* r_row, double* a_row, std::size_t n, std::size_t i, const double* sigma,
                             const double* diagonal_plus_sigma, double damping);

}  // namespace rudivir::ml::cluster_internal
