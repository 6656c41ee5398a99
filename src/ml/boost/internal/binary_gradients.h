// The gradients and hessians of the two-class log loss, a block of rows at a
// time: with p = 1 / (1 + e^−s) the probability of the second class at score s,
// the gradient is p − y (y 1 for the second class, else 0) and the hessian
// max(p·(1 − p), 1e-15). e^−s is the exponential of precise_exp_lanes.h (within
// 0.8 ulp of the correctly rounded value), four rows at a time (two in the
// baseline version); the AVX2 and baseline versions make the same bits, and a
// row's bits do not depend on the rows beside it. Scores below about -709.78
// make e^−s overflow and p 0, as the formula does with a correctly rounded
// exponential.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rudivir::ml::boost_internal {

// Rows [0, n): gradients[i] and hessians[i] from scores[i] and second[i] (nonzero:
// the row is of the second class), unless both are null, and
// signed_probabilities[i] when it is given (see signed_probability.h).
void binary_gradients_baseline(const double* scores, const std::uint8_t* second, double* gradients,
                               double* hessians, std::size_t n, double* signed_probabilities = nullptr);
void binary_gradients_avx2(const double* scores, const std::uint8_t* second, double* gradients, double* hessians,
                           std::size_t n, double* signed_probabilities = nullptr);

// The AVX2 version where the processor runs it, else the baseline one.
void binary_gradients(const double* scores, const std::uint8_t* second, double* gradients, double* hessians,
                      std::size_t n, double* signed_probabilities = nullptr);

}  // namespace rudivir::ml::boost_internal
