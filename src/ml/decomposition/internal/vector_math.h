// Loops over whole arrays in vector lanes: the cosines of RBFSampler's random
// Fourier features, where the C library's scalar calls were most of the cost
// (within a few units in the last place of std::cos), the projections of the
// transforms, the Gram products of FastICA's fixed-point step and the finite
// scan of the inputs.
#pragma once

#include <cstddef>

namespace rudivir::ml::decomposition_internal {

// out[j] = scale · cos(in[j] + offset[j]) for j below n; out may alias in.
// Arguments beyond ±1e5 and non-finite ones go to std::cos itself.
void scaled_cos(const double* in, const double* offset, double scale, double* out, std::size_t n);

// out[j·nc + a] = Σ_t x[j·k + t]·wt[t·nc + a] over the `count` rows of x (count×k,
// row-major) and Wᵀ (k×nc, row-major): X·Wᵀ, each entry's terms added in t order.
void project_rows(const double* x, std::size_t k, const double* wt, std::size_t nc, std::size_t count, double* out);

// out[j·out_stride + a] = Σ_t x[j·x_stride + t]·w[a·d + t] over the `count` rows of
// x (row stride x_stride, which may be negative or zero) and the nw rows of W (nw×d, row-major): X·Wᵀ without
// transposing W. Each entry sums its terms in four lanes (t mod 4, in t order,
// the last partial group padded with zeros) and adds the lanes as
// (l₀ + l₁) + (l₂ + l₃), so its bits depend on its row and W only.
void dot_rows(const double* x, std::ptrdiff_t x_stride, std::size_t count, const double* w, std::size_t nw,
              std::size_t d, double* out, std::size_t out_stride);
// The same with every row of x first reduced by mean (d values): each entry is
// dot_rows of the row x − mean, computed on the fly without a centred copy.
void dot_centred_rows(const double* x, std::ptrdiff_t x_stride, std::size_t count, const double* mean,
                      const double* w, std::size_t nw, std::size_t d, double* out, std::size_t out_stride);

// Whether every one of p[0, n) is finite (neither infinite nor NaN), read in
// vector lanes without a branch per element.
bool all_finite(const double* p, std::size_t n);

// out[a·k + t] += Σ_j g[j·gc + a]·x[j·k + t] over the `count` rows of g (count×gc)
// and x (count×k), both row-major: Gᵀ·X added into out (gc×k), each entry's terms
// added in row order.
void accumulate_gram(const double* g, std::size_t gc, const double* x, std::size_t k, std::size_t count,
                     double* out);

}  // namespace rudivir::ml::decomposition_internal
