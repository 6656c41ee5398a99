// The cosine over whole arrays, two lanes at a time: the random Fourier
// features of RBFSampler take one per output entry, and the C library's scalar
// cosine was most of their cost. Results agree with std::cos to a few units in
// the last place; arguments beyond ±1e5 and non-finite ones go to std::cos itself.
#pragma once

#include <cstddef>

namespace rudivir::ml::decomposition_internal {

// out[j] = scale · cos(in[j] + offset[j]) for j below n; out may alias in.
void scaled_cos(const double* in, const double* offset, double scale, double* out, std::size_t n);

}  // namespace rudivir::ml::decomposition_internal
