// A two-class row's gradient and hessian in one double: the row's probability p
// of the second class, its sign bit set when the row is of that class. The
// gradient p − y and the hessian max(p·(1 − p), 1e-15) follow from it by the
// operations binary_gradients makes them with, so bit for bit, and a growth that
// moves rows between buffers moves this one value a row instead of those two.
// A fit's scores stay finite, so p is never NaN, the one value whose sign would be
// its own.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ml/boost/internal/compensated_cell.h"

namespace rudivir::ml::boost_internal {

inline constexpr std::uint64_t kSecondClassBit = std::uint64_t{1} << 63;

// The gradient (lane 0) and hessian (lane 1) of a row from its signed probability.
[[gnu::always_inline]] inline Pair binary_values(double signed_probability) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(signed_probability);
  const double p = std::bit_cast<double>(bits & ~kSecondClassBit);
  // 1 or +0 by a mask, not a branch: the classes of a node's rows do not predict.
  const double y = std::bit_cast<double>((std::uint64_t{0} - (bits >> 63)) & std::bit_cast<std::uint64_t>(1.0));
  const double h = p * (1.0 - p);
  return Pair{p - y, h < 1e-15 ? 1e-15 : h};
}

// Sample i's step (see sample_step): with kSigned (V Pair), `gradients` holds the
// samples' signed probabilities and `hessians` is unused.
template <typename V, bool kSigned>
[[gnu::always_inline]] inline V sample_values(const double* gradients, const double* hessians, std::size_t i) {
  if constexpr (kSigned) {
    static_assert(std::is_same_v<V, Pair>);
    return binary_values(gradients[i]);
  } else {
    return sample_step<V>(gradients, hessians, i);
  }
}

}  // namespace rudivir::ml::boost_internal
