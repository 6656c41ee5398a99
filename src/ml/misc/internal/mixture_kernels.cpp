/*
 * Computes, for one block of rows, the deviations from a mean, a quadratic form per row, and the
 * lower triangle of a scatter matrix. deviations_by_feature writes the layout that the other two
 * read, so it has to run before them, and they need the same row count because it is the distance
 * between features. Rows go through the lanes in groups of four, with scalar loops for those left
 * over. No state is kept between calls.
 */
#include "ml/misc/internal/mixture_kernels.h"

#include <algorithm>
#include <cstring>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::misc_internal {

namespace {

constexpr std::size_t kLanes = kLaneCount;

// Four rows' deviations on four features (rows r0..r3, from feature j) stored as
// four columns of four, the lanes turned from features into rows. Named values
// throughout: arrays of vectors go through the stack.
template <bool Scaled>
[[gnu::always_inline]] inline void deviations_4x4(const double* r0, const double* r1, const double* r2,
                                                  const double* r3, const double* mean, const Lanes& scale,
                                                  double* out, std::size_t rows) {
  Lanes mu, v0, v1, v2, v3;
  std::memcpy(&mu, mean, sizeof mu);
  std::memcpy(&v0, r0, sizeof v0);
  std::memcpy(&v1, r1, sizeof v1);
  std::memcpy(&v2, r2, sizeof v2);
  std::memcpy(&v3, r3, sizeof v3);
  v0 -= mu;
  v1 -= mu;
  v2 -= mu;
  v3 -= mu;
  // Calling the rows a to d, t0 is a0 b0 a2 b2 and t2 is c0 d0 c2 d2. Their low halves join into
  // a0 b0 c0 d0 and their high halves into a2 b2 c2 d2; t1 and t3 give features 1 and 3 the same
  // way.
  const Lanes t0 = __builtin_shufflevector(v0, v1, 0, 4, 2, 6), t1 = __builtin_shufflevector(v0, v1, 1, 5, 3, 7);
  const Lanes t2 = __builtin_shufflevector(v2, v3, 0, 4, 2, 6), t3 = __builtin_shufflevector(v2, v3, 1, 5, 3, 7);
  Lanes c0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5), c1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  Lanes c2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7), c3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  if constexpr (Scaled) {
    // After the turn a lane is a row, so one vector of per-row factors fits the four columns.
    c0 *= scale;
    c1 *= scale;
    c2 *= scale;
    c3 *= scale;
  }
  std::memcpy(out, &c0, sizeof c0);
  std::memcpy(out + rows, &c1, sizeof c1);
  std::memcpy(out + 2 * rows, &c2, sizeof c2);
  std::memcpy(out + 3 * rows, &c3, sizeof c3);
}

// deviations_by_feature's rows [band, band_end) of the block starting at `begin`
// (rows long), four rows at a time (x's rows contiguous): four features at a
// time, then the features past the last four one column of four rows at a time.
// Returns the first row left.
template <bool Scaled>
[[gnu::always_inline]] inline std::size_t lane_deviations(MatrixView x, std::size_t begin, std::size_t rows,
                                                          std::size_t band, std::size_t band_end, const double* mean,
                                                          const double* scale, double* out) {
  const std::size_t d = x.cols;
  std::size_t i = band;
  for (; i + 4 <= band_end; i += 4) {
    const double* r0 = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    const double* r1 = r0 + x.row_stride;
    const double* r2 = r1 + x.row_stride;
    const double* r3 = r2 + x.row_stride;
    Lanes row_scale = {};
    // scale is indexed from the block's start, not the band's, and is null in the unscaled form,
    // so it must not be read there.
    if constexpr (Scaled) std::memcpy(&row_scale, scale + (i - begin), sizeof row_scale);
    double* at = out + (i - begin);
    std::size_t j = 0;
    for (; j + 4 <= d; j += 4)
      deviations_4x4<Scaled>(r0 + j, r1 + j, r2 + j, r3 + j, mean + j, row_scale, at + j * rows, rows);
    for (; j < d; ++j) {
      Lanes column = {r0[j], r1[j], r2[j], r3[j]};
      column -= mean[j];
      if constexpr (Scaled) column *= row_scale;
      std::memcpy(at + j * rows, &column, sizeof column);
    }
  }
  return i;
}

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
    // Within a group the columns join q in ascending j, as in the scalar loop of quadratic_forms;
    // another order could round differently.
    for (std::size_t u = 0; u < 4; ++u)
      for (std::size_t g = 0; g < G; ++g) {
        Lanes dj;
        load(dj, deltas + (j + u) * rows + r + g * kLanes);
        q[g] += acc[g][u] * dj;
      }
  }
  // With d = 6 the loop above took columns 0 to 3, and this one takes 4 and 5 singly.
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
  // With 10 rows the lanes cover 0 to 7, lane 0 summing rows 0 and 4; rows 8 and 9 are added in
  // order after the pairwise sum.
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
    // This overwrites the entry, so a total over several blocks has to be added up by the caller.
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
    // With δ = (1, 2) and P = [[2, 1], [1, 3]], column 0 gives acc = 2 + 2 = 4 and q = 4; column 1
    // gives acc = 1 + 6 = 7 and q = 4 + 7·2 = 18.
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
    // Row a has a + 1 entries up to the diagonal, and the test keeps a tile of four from crossing
    // it. For a = 5 one tile covers b = 0 to 3 and the switch picks the width-two tile for 4 and
    // 5.
    for (; b + 4 <= a + 1; b += 4) scatter_tile<4>(weighted, rows, d, a, b, lower);
    switch (a + 1 - b) {
      case 3: scatter_tile<3>(weighted, rows, d, a, b, lower); break;
      case 2: scatter_tile<2>(weighted, rows, d, a, b, lower); break;
      case 1: scatter_tile<1>(weighted, rows, d, a, b, lower); break;
      default: break;
    }
  }
}

RUDIVIR_VECTOR_LOOP void deviations_by_feature(MatrixView x, std::size_t begin, std::size_t end, const double* mean,
                                               const double* scale, double* out) {
  // A multiple of four, so with contiguous rows only the last band can leave rows for the scalar
  // loop.
  constexpr std::size_t kBand = 32;
  const std::size_t rows = end - begin, d = x.cols;
  for (std::size_t band = begin; band < end; band += kBand) {
    const std::size_t band_end = std::min(end, band + kBand);
    std::size_t i = band;
    if (x.col_stride == 1)
      i = scale == nullptr ? lane_deviations<false>(x, begin, rows, band, band_end, mean, scale, out)
                           : lane_deviations<true>(x, begin, rows, band, band_end, mean, scale, out);
    // The rows past the last four (every row of other layouts), one by one.
    for (std::size_t j = 0; j < d; ++j) {
      // With begin = 10 and end = 52, rows is 42, and feature 2 of row 42 goes to out[2 * 42 + 32]
      // = out[116].
      double* column = out + j * rows;
      for (std::size_t t = i; t < band_end; ++t)
        column[t - begin] = scale == nullptr ? x(t, j) - mean[j] : (x(t, j) - mean[j]) * scale[t - begin];
    }
  }
}

}  // namespace rudivir::ml::misc_internal
