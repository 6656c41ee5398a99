// Products of small row-major matrices on four-wide lanes (an AVX2 version is
// picked at load), shared by the perceptron and the restricted Boltzmann
// machine. The left factor is read through two strides, so the same kernel
// multiplies by a matrix or by its transpose. Every entry sums its products in q
// order starting from zero and then adds the bias (or is added, scaled, to the
// output): its bits depend on neither the tiling, the rows a caller hands to one
// thread, nor the instruction set.
#pragma once

#include <cstddef>

namespace rudivir::ml::misc_internal {

// out[i·width + j] = Σ_q c[i·ci + q·cq]·b[q·width + j], plus bias[j] when a bias
// is given, for the rows i in [i0, i1) and every j < width. c is row-major with
// (ci, cq) = (its row length, 1); its transpose is read with (1, its row length).
void product_rows(const double* c, std::size_t ci, std::size_t cq, std::size_t nq, const double* b,
                  std::size_t width, const double* bias, double* out, std::size_t i0, std::size_t i1);

// The same sums, added to out as scale·sum.
void product_rows_add(const double* c, std::size_t ci, std::size_t cq, std::size_t nq, const double* b,
                      std::size_t width, double scale, double* out, std::size_t i0, std::size_t i1);

}  // namespace rudivir::ml::misc_internal
