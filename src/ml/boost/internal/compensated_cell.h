// One sample's step into a histogram cell's compensated sums, shared by the full
// and the packed fills so both make the same bits.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "ml/boost/histogram.h"

namespace rudivir::ml::boost_internal {

// Two doubles computed lane by lane; each lane's bits are the scalar operation's.
using Pair = double __attribute__((vector_size(16)));

// sum + y, lane by lane, keeping sum's NaN where both are NaN, as the processor
// keeps its first operand's. The compiler takes an add as commutative and could
// put either operand first, which changes nothing but the sign or payload of such
// a NaN; pinned here, every pass that fills a cell (whatever width the thread
// count chose) makes the same NaN.
template <typename V>
inline V sum_plus(V sum, V y) {
#if defined(__x86_64__)
  if constexpr (std::is_same_v<V, double>) {
    asm("addsd %1, %0" : "+x"(sum) : "x"(y));
  } else {
    asm("addpd %1, %0" : "+x"(sum) : "x"(y));
  }
  return sum;
#else
  return sum + y;
#endif
}

// Sample i's step: its gradient (V double, unit hessians) or its gradient and
// hessian side by side (V Pair).
template <typename V>
inline V sample_step(const double* gradients, const double* hessians, std::size_t i) {
  if constexpr (std::is_same_v<V, double>) {
    return gradients[i];
  } else {
    return Pair{gradients[i], hessians[i]};
  }
}

// Adds x to the cell's sums with the compensation kept at `compensation` (a V),
// and counts the sample. V double: the gradient sum alone (unit hessians); V Pair:
// the gradient and hessian sums, which lie side by side at the cell's start.
template <typename V>
inline void add_to_cell(HistBin& cell, void* compensation, V x) {
  V sum;
  std::memcpy(&sum, static_cast<const void*>(&cell), sizeof sum);
  V c;
  std::memcpy(&c, compensation, sizeof c);
  const V y = x - c;
  const V t = sum_plus(sum, y);
  c = (t - sum) - y;
  std::memcpy(compensation, &c, sizeof c);
  std::memcpy(static_cast<void*>(&cell), &t, sizeof t);
  ++cell.count;
}

// A cell's sums beside their compensation, for fills that keep their cells apart
// from the histogram and copy them out at the end: one line holds both, and the
// count lives in an array of its own. The same steps as add_to_cell.
template <typename V>
struct alignas(2 * sizeof(V)) CompensatedSums {
  V sum;
  V compensation;

  void add(V x) {
    const V y = x - compensation;
    const V t = sum_plus(sum, y);
    compensation = (t - sum) - y;
    sum = t;
  }
};

}  // namespace rudivir::ml::boost_internal
