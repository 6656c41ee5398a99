/*
 * Computes the message updates of affinity propagation on row-major n by n matrices, four columns
 * at a time with a scalar tail. row_top finds the two largest a + s values of a row;
 * update_responsibility_band uses them to refresh r and sums its positive off-diagonal entries
 * into sigma. update_availability_row then reads the refreshed r and sigma, so the bands covering
 * its columns must be finished first.
 */
#include "ml/cluster/internal/affinity_messages.h"

#include <cstring>
#include <limits>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::cluster_internal {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Strict comparisons keep the earliest column on a tie, while the equal value still becomes
// second: 5 at columns 0 and 1 gives first 5, at 0, second 5.
void take(double v, std::size_t k, RowTop& top) {
  if (v > top.first) {
    top.second = top.first;
    top.first = v;
    top.at = k;
  } else if (v > top.second) {
    top.second = v;
  }
}

RowTop scanned_top(const double* a_row, const double* s_row, std::size_t n) {
  // n is no valid column, so it marks a row in which nothing exceeded minus infinity.
  RowTop top{kNegInf, kNegInf, n};
  for (std::size_t k = 0; k < n; ++k) take(a_row[k] + s_row[k], k, top);
  return top;
}

}  // namespace

RUDIVIR_VECTOR_LOOP
RowTop row_top(const double* a_row, const double* s_row, std::size_t n) {
  Lanes first = Lanes{kNegInf, kNegInf, kNegInf, kNegInf}, second = first;
  LaneMask at = {0, 0, 0, 0}, index = {0, 1, 2, 3};
  const LaneMask step = LaneMask{4, 4, 4, 4};
  std::size_t k = 0;
  for (; k + kLaneCount <= n; k += kLaneCount) {
    Lanes a, s;
    // memcpy is used because a row pointer need not be aligned for Lanes.
    std::memcpy(&a, a_row + k, sizeof a);
    std::memcpy(&s, s_row + k, sizeof s);
    const Lanes v = a + s;
    const LaneMask above = v > first;
    // second and at are updated before first, since they need its old value: with first 3, second
    // 1 and v 4, second becomes 3 and first 4.
    second = above ? first : (v > second ? v : second);
    at = above ? index : at;
    first = above ? v : first;
    index += step;
  }
  RowTop top{kNegInf, kNegInf, n};
  for (std::size_t lane = 0; lane < kLaneCount; ++lane) {
    take(first[lane], static_cast<std::size_t>(at[lane]), top);
    // This passes the column of the lane's first, which does no harm: second cannot exceed the
    // first just taken, so it never sets top.at. On a tie between lanes top.at may differ from the
    // scan's, but first and second are then equal.
    take(second[lane], static_cast<std::size_t>(at[lane]), top);
  }
  for (; k < n; ++k) take(a_row[k] + s_row[k], k, top);
  // Lanes may meet -0 and +0 in another order than the scan: a zero value takes
  // the scan's answer.
  if (top.first == 0.0 || top.second == 0.0) return scanned_top(a_row, s_row, n);
  return top;
}

// Each fresh value is s less the largest a + s among the other columns, blended with the old r.
// With first 5 at column 2 and second 3, an s of 4 gives 4 - 3 = 1 in column 2 and 4 - 5 = -1
// elsewhere.
RUDIVIR_VECTOR_LOOP
void update_responsibility_band(const double* s, double* r, std::size_t n, std::size_t first, std::size_t width,
                                const RowTop* tops, double damping, double* sigma) {
  const double rest_weight = 1.0 - damping;
  const Lanes keep = Lanes{damping, damping, damping, damping},
              weight = Lanes{rest_weight, rest_weight, rest_weight, rest_weight}, zero = Lanes{0.0, 0.0, 0.0, 0.0};
  // width must not exceed kResponsibilityBand: the cap bounds sums, but tail_sums has room for
  // only kLaneCount columns.
  const std::size_t quads = (width < kResponsibilityBand ? width : kResponsibilityBand) / kLaneCount;
  const std::size_t tail_begin = quads * kLaneCount;
  Lanes sums[kResponsibilityBand / kLaneCount];
  for (std::size_t q = 0; q < quads; ++q) sums[q] = zero;
  double tail_sums[kLaneCount] = {0.0, 0.0, 0.0, 0.0};
  const auto start = static_cast<long long>(first);
  for (std::size_t i = 0; i < n; ++i) {
    const RowTop top = tops[i];
    const double* s_row = s + i * n + first;
    double* r_row = r + i * n + first;
    const Lanes largest = Lanes{top.first, top.first, top.first, top.first},
                next = Lanes{top.second, top.second, top.second, top.second};
    const auto at_index = static_cast<long long>(top.at), row = static_cast<long long>(i);
    const LaneMask at = {at_index, at_index, at_index, at_index}, self = {row, row, row, row};
    LaneMask column = {start, start + 1, start + 2, start + 3};
    for (std::size_t q = 0; q < quads; ++q) {
      Lanes sv, rv;
      std::memcpy(&sv, s_row + q * kLaneCount, sizeof sv);
      std::memcpy(&rv, r_row + q * kLaneCount, sizeof rv);
      const Lanes rest = column == at ? next : largest;
      const Lanes fresh = keep * rv + weight * (sv - rest);
      std::memcpy(r_row + q * kLaneCount, &fresh, sizeof fresh);
      // The diagonal is left out because sigma[k] counts support from rows other than k.
      sums[q] += ((fresh > zero) & (column != self)) ? fresh : zero;
      column += LaneMask{4, 4, 4, 4};
    }
    for (std::size_t c = tail_begin; c < width; ++c) {
      const std::size_t k = first + c;
      const double rest = k == top.at ? top.second : top.first;
      const double fresh = damping * r_row[c] + rest_weight * (s_row[c] - rest);
      r_row[c] = fresh;
      if (k != i) tail_sums[c - tail_begin] += fresh > 0.0 ? fresh : 0.0;
    }
  }
  // sigma is overwritten, not added to, so one call has to cover all rows of its columns.
  for (std::size_t q = 0; q < quads; ++q) std::memcpy(sigma + first + q * kLaneCount, &sums[q], sizeof sums[q]);
  for (std::size_t c = tail_begin; c < width; ++c) sigma[first + c] = tail_sums[c - tail_begin];
}

RUDIVIR_VECTOR_LOOP
void update_availability_row(const double* r_row, double* a_row, std::size_t n, std::size_t i, const double* sigma,
                             const double* diagonal_plus_sigma, double damping) {
  const double fresh_weight = 1.0 - damping;
  const Lanes keep = Lanes{damping, damping, damping, damping},
              weight = Lanes{fresh_weight, fresh_weight, fresh_weight, fresh_weight}, zero = Lanes{0.0, 0.0, 0.0, 0.0};
  const auto row = static_cast<long long>(i);
  const LaneMask self = {row, row, row, row};
  LaneMask column = {0, 1, 2, 3};
  std::size_t k = 0;
  for (; k + kLaneCount <= n; k += kLaneCount) {
    Lanes rv, av, sg, dps;
    std::memcpy(&rv, r_row + k, sizeof rv);
    std::memcpy(&av, a_row + k, sizeof av);
    std::memcpy(&sg, sigma + k, sizeof sg);
    std::memcpy(&dps, diagonal_plus_sigma + k, sizeof dps);
    // Takes this row's own share back out of the column total. A total of 2 with r of 3 gives -1;
    // with r of 1 it gives 1, which is capped at 0. The diagonal takes sigma uncapped.
    const Lanes drop = dps - (rv > zero ? rv : zero);
    const Lanes fresh = column == self ? sg : (drop < zero ? drop : zero);
    const Lanes next = keep * av + weight * fresh;
    std::memcpy(a_row + k, &next, sizeof next);
    column += LaneMask{4, 4, 4, 4};
  }
  // The same formulas for the last columns, 8 and 9 when n is 10.
  for (; k < n; ++k) {
    const double drop = diagonal_plus_sigma[k] - (r_row[k] > 0.0 ? r_row[k] : 0.0);
    const double fresh = k == i ? sigma[k] : (drop < 0.0 ? drop : 0.0);
    a_row[k] = damping * a_row[k] + fresh_weight * fresh;
  }
}

}  // namespace rudivir::ml::cluster_internal
