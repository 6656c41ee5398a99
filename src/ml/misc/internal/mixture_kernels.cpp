#include "ml/misc/internal/mixture_kernels.h"

#include <cstring>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::misc_internal {

namespace {

constexpr std::size_t kLanes = kLaneCount;

// Vectors cross function boundaries by reference only.
[[gnu::always_inline]] inline void load(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }

// The forms of G groups of four rows from r: four columns of P at a time, so each
// deviation loaded serves four independent sums.
template <std::size_t G>
[[gnu::always_inline]] inline void forms_of_groups(const double* deltas, std::size_t rows, std::size_t d,
                                                   const double* p, std::size_t r, double* out) {
  Lanes q[G] = {};
  std::size_t j = 0;
  for (; j + 4 <= d; j += 4) {
    Lanes acc[G][4] = {};
    for (std::size_t k = 0; k < d; ++k) {
      const double* pk = p + k * d + j;
      for (std::size_t g = 0; g < G; ++g) {
        Lanes dk;
        load(dk, deltas + k * rows + r + g * kLanes);
        for (std::size_t u = 0; u < 4; ++u) acc[g][u] += dk * pk[u];
      }
    }
    for (std::size_t u = 0; u < 4; ++u)
      for (std::size_t g = 0; g < G; ++g) {
        Lanes dj;
        load(dj, deltas + (j + u) * rows + r + g * kLanes);
        q[g] += acc[g][u] * dj;
      }
  }
  for (; j < d; ++j) {
    Lanes acc[G] = {};
    for (std::size_t k = 0; k < d; ++k)
      for (std::size_t g = 0; g < G; ++g) {
        Lanes dk;
        load(dk, deltas + k * rows + r + g * kLanes);
        acc[g] += dk * p[k * d + j];
      }
    for (std::size_t g = 0; g < G; ++g) {
      Lanes dj;
      load(dj, deltas + j * rows + r + g * kLanes);
      q[g] += acc[g] * dj;
    }
  }
  std::memcpy(out + r, q, sizeof q);
}

// Entries (a, b) to (a, b + W − 1) of the scatter.
template <std::size_t W>
[[gnu::always_inline]] inline void scatter_tile(const double* weighted, std::size_t rows, std::size_t d,
                                                std::size_t a, std::size_t b, double* lower) {
  const std::size_t whole = rows - rows % kLanes;
  const double* fa = weighted + a * rows;
  Lanes acc[W] = {};
  for (std::size_t r = 0; r < whole; r += kLanes) {
    Lanes va;
    load(va, fa + r);
    for (std::size_t u = 0; u < W; ++u) {
      Lanes vb;
      load(vb, weighted + (b + u) * rows + r);
      acc[u] += va * vb;
    }
  }
  for (std::size_t u = 0; u < W; ++u) {
    const double* fb = weighted + (b + u) * rows;
    double sum = (acc[u][0] + acc[u][1]) + (acc[u][2] + acc[u][3]);
    for (std::size_t r = whole; r < rows; ++r) sum += fa[r] * fb[r];
    lower[a * d + b + u] = sum;
  }
}

}  // namespace

RUDIVIR_VECTOR_LOOP void quadratic_forms(const double* deltas, std::size_t rows, std::size_t d,
                                         const double* precision, double* out) {
  std::size_t r = 0;
  for (; r + 2 * kLanes <= rows; r += 2 * kLanes) forms_of_groups<2>(deltas, rows, d, precision, r, out);
  for (; r + kLanes <= rows; r += kLanes) forms_of_groups<1>(deltas, rows, d, precision, r, out);
  for (; r < rows; ++r) {
    double q = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
      double acc = 0.0;
      for (std::size_t k = 0; k < d; ++k) acc += deltas[k * rows + r] * precision[k * d + j];
      q += acc * deltas[j * rows + r];
    }
    out[r] = q;
  }
}

RUDIVIR_VECTOR_LOOP void lower_scatter(const double* weighted, std::size_t rows, std::size_t d, double* lower) {
  for (std::size_t a = 0; a < d; ++a) {
    std::size_t b = 0;
    for (; b + 4 <= a + 1; b += 4) scatter_tile<4>(weighted, rows, d, a, b, lower);
    switch (a + 1 - b) {
      case 3: scatter_tile<3>(weighted, rows, d, a, b, lower); break;
      case 2: scatter_tile<2>(weighted, rows, d, a, b, lower); break;
      case 1: scatter_tile<1>(weighted, rows, d, a, b, lower); break;
      default: break;
    }
  }
}

}  // namespace rudivir::ml::misc_internal
