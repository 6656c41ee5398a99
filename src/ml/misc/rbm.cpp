#include "ml/misc/rbm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/vector_loop.h"
#include "ml/misc/internal/dense_kernels.h"
#include "ml/misc/internal/rows.h"
#include "ml/misc/internal/sizes.h"


namespace rudivir::ml {

namespace {

constexpr std::size_t kTransformRows = 64;  // rows per block: a block of the usual widths stays in cache

// Four doubles side by side (two SSE2 registers without AVX). The kernels below
// only multiply and add lane by lane, so every entry is the same bits whatever
// the tiling, the slicing over threads or the instruction set.
constexpr std::size_t kLanes = 4;

// out[r][k] = Σ_j a[r][j]·w[k][j] + bias[k] for r < m and k in [k0, k1); a is
// m × d, w is h × d, out is m × h (all row-major). Each entry sums four lanes over
// the feature chunks, then the lanes pairwise, then the tail, then the bias.
[[gnu::always_inline]] inline double finish_dot(const double* lanes, const double* a, const double* w,
                                                std::size_t j, std::size_t d, double bias) {
  double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; j < d; ++j) s += a[j] * w[j];
  return s + bias;
}

// One row against one weight row.
[[gnu::always_inline]] inline void dot_one(const double* a, const double* w, std::size_t d, const double* bias,
                                           double* out) {
  Lanes c{};
  std::size_t j = 0;
  for (; j + kLanes <= d; j += kLanes) {
    Lanes av, wv;
    std::memcpy(&av, a + j, sizeof av);
    std::memcpy(&wv, w + j, sizeof wv);
    c += av * wv;
  }
  double lanes[kLanes];
  std::memcpy(lanes, &c, sizeof lanes);
  *out = finish_dot(lanes, a, w, j, d, *bias);
}

// Two rows against four weight rows, eight sums held in registers.
[[gnu::always_inline]] inline void dot_2x4(const double* a, const double* w, std::size_t d, const double* bias,
                                           double* out, std::size_t h) {
  Lanes c00{}, c01{}, c02{}, c03{}, c10{}, c11{}, c12{}, c13{};
  const double* a1 = a + d;
  const double *w0 = w, *w1 = w + d, *w2 = w + 2 * d, *w3 = w + 3 * d;
  std::size_t j = 0;
  for (; j + kLanes <= d; j += kLanes) {
    Lanes x0, x1, v0, v1, v2, v3;
    std::memcpy(&x0, a + j, sizeof x0);
    std::memcpy(&x1, a1 + j, sizeof x1);
    std::memcpy(&v0, w0 + j, sizeof v0);
    std::memcpy(&v1, w1 + j, sizeof v1);
    std::memcpy(&v2, w2 + j, sizeof v2);
    std::memcpy(&v3, w3 + j, sizeof v3);
    c00 += x0 * v0;
    c01 += x0 * v1;
    c02 += x0 * v2;
    c03 += x0 * v3;
    c10 += x1 * v0;
    c11 += x1 * v1;
    c12 += x1 * v2;
    c13 += x1 * v3;
  }
  double lanes[8][kLanes];
  std::memcpy(lanes[0], &c00, sizeof lanes[0]);
  std::memcpy(lanes[1], &c01, sizeof lanes[0]);
  std::memcpy(lanes[2], &c02, sizeof lanes[0]);
  std::memcpy(lanes[3], &c03, sizeof lanes[0]);
  std::memcpy(lanes[4], &c10, sizeof lanes[0]);
  std::memcpy(lanes[5], &c11, sizeof lanes[0]);
  std::memcpy(lanes[6], &c12, sizeof lanes[0]);
  std::memcpy(lanes[7], &c13, sizeof lanes[0]);
  for (std::size_t k = 0; k < 4; ++k) {
    out[k] = finish_dot(lanes[k], a, w + k * d, j, d, bias[k]);
    out[h + k] = finish_dot(lanes[4 + k], a1, w + k * d, j, d, bias[k]);
  }
}

RUDIVIR_VECTOR_LOOP void dot_rows(const double* a, std::size_t m, const double* w, std::size_t h, std::size_t d,
                                 const double* bias, double* out, std::size_t k0, std::size_t k1) {
  std::size_t k = k0;
  for (; k + 4 <= k1; k += 4) {
    std::size_t r = 0;
    for (; r + 2 <= m; r += 2) dot_2x4(a + r * d, w + k * d, d, bias + k, out + r * h + k, h);
    for (; r < m; ++r)
      for (std::size_t t = k; t < k + 4; ++t) dot_one(a + r * d, w + t * d, d, bias + t, out + r * h + t);
  }
  for (; k < k1; ++k)
    for (std::size_t r = 0; r < m; ++r) dot_one(a + r * d, w + k * d, d, bias + k, out + r * h + k);
}

// Four entries at p replaced by sigm(p) = 1 / (1 + e^−p). e^z: z clamped to
// ±708, z = n·ln 2 + r with |r| <= ln 2 / 2 (ln 2 in two parts, so n·ln 2 is
// exact), e^r by its Taylor polynomial to degree 13 (truncation below 1e-17) and
// 2^n put into the exponent bits. A few ulps from the exact value, lane by lane.
using Words = std::int64_t __attribute__((vector_size(32)));

struct InverseFactorials {
  double values[14];
};
constexpr InverseFactorials kInverseFactorials = [] {
  InverseFactorials f{};
  double v = 1.0;
  for (int i = 0; i < 14; ++i) {
    f.values[i] = v;
    v /= static_cast<double>(i + 1);
  }
  return f;
}();

[[gnu::always_inline]] inline void sigmoid_4(double* p) {
  Lanes z;
  std::memcpy(&z, p, sizeof z);
  z = -z;
  const Lanes high = {708.0, 708.0, 708.0, 708.0}, low = -high;
  z = z > high ? high : z;
  z = z < low ? low : z;
  constexpr double kShifter = 0x1.8p52;  // adding it rounds to an integer in the low bits
  const Lanes shifter = {kShifter, kShifter, kShifter, kShifter};
  const Lanes t = z * 1.4426950408889634 + shifter;
  const Lanes n = t - shifter;
  const Lanes r = (z - n * 6.93147180369123816490e-01) - n * 1.90821492927058770002e-10;
  const double* c = kInverseFactorials.values;
  Lanes e = {c[13], c[13], c[13], c[13]};
  for (int i = 12; i >= 0; --i) e = e * r + c[i];
  Words bits;
  std::memcpy(&bits, &t, sizeof bits);
  std::int64_t shifter_bits;
  std::memcpy(&shifter_bits, &kShifter, sizeof shifter_bits);
  const Words scale_bits = (bits - shifter_bits + 1023) << 52;
  Lanes scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  const Lanes out = 1.0 / (1.0 + e * scale);
  std::memcpy(p, &out, sizeof out);
}

// sigm of the first `count` entries, in place; a short tail goes through the same
// lanes, so an entry's value does not depend on where it sits.
RUDIVIR_VECTOR_LOOP void sigmoid(double* v, std::size_t count) {
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) sigmoid_4(v + i);
  if (i < count) {
    double tail[kLanes] = {};
    std::memcpy(tail, v + i, (count - i) * sizeof(double));
    sigmoid_4(tail);
    std::memcpy(v + i, tail, (count - i) * sizeof(double));
  }
}

// bias[j] += rate · (column mean j of pos − column mean j of neg), both m rows of
// bias.size() columns.
void step_by_mean_difference(const double* pos, const double* neg, std::size_t m, double rate,
                             std::vector<double>& bias) {
  const std::size_t width = bias.size();
  const double dm = static_cast<double>(m);
  for (std::size_t j = 0; j < width; ++j) {
    double p = 0.0, q = 0.0;
    for (std::size_t r = 0; r < m; ++r) {
      p += pos[r * width + j];
      q += neg[r * width + j];
    }
    bias[j] += rate * (p / dm - q / dm);
  }
}

// Runs task(begin, end) over [0, total) in slices of `slice`, on the pool when the
// batch is large enough to pay for it. Every slice writes its own entries.
template <typename Task>
void over_slices(std::size_t total, std::size_t slice, bool parallel, Task&& task) {
  if (!parallel) {
    task(std::size_t{0}, total);
    return;
  }
  parallel::for_each_chunk(total, slice, task);
}

// m's entries column by column (m.cols × m.rows, row-major).
std::vector<double> transposed(const Matrix& m) {
  std::vector<double> out(m.rows * m.cols);
  for (std::size_t k = 0; k < m.rows; ++k)
    for (std::size_t j = 0; j < m.cols; ++j) out[j * m.rows + k] = m(k, j);
  return out;
}

constexpr std::size_t kParallelWork = std::size_t{1} << 19;  // multiply-adds of one product
constexpr std::size_t kHiddenSlice = 64;
constexpr std::size_t kVisibleSlice = 32;

}  // namespace

std::expected<FittedBernoulliRBM, MlError> BernoulliRBM::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  if (batch_size == 0) return std::unexpected(MlError::invalid_parameter("batch_size", "must be >= 1"));
  if (std::isnan(learning_rate))
    return std::unexpected(MlError::invalid_parameter("learning_rate", "must not be NaN"));
  const std::size_t n = x.rows, d = x.cols;
  const std::size_t h = static_cast<std::size_t>(n_components);
  FittedBernoulliRBM out;
  (void)misc_internal::checked_product(h, d);
  out.components = Matrix(h, d);
  MatrixStorage& w = out.components.data;
  ChaChaRng rng = seeded_rng(random_state);
  for (double& v : w) {
    const double u1 = uniform01(rng), u2 = uniform01(rng);
    v = std::sqrt(-2.0 * std::log(std::max(u1, 1e-15))) * 0.01 * std::cos(6.283185307179586 * u2);
  }
  std::vector<double> hidden(h, 0.0), visible(d, 0.0);
  const std::size_t bs = static_cast<std::size_t>(std::min<std::uint64_t>(batch_size, n == 0 ? 1 : n));
  (void)misc_internal::checked_product(2 * bs, std::max(h, d));
  // Every buffer is sized once for the largest batch. `visibles` holds the batch
  // (m rows) followed by its reconstruction (m rows), `hiddens` the positive
  // probabilities followed by the negative ones: the weight statistics are then
  // one product over 2m stacked rows.
  std::vector<double> visibles(2 * bs * d), hiddens(2 * bs * h), sample(bs * h);
  for (std::uint64_t epoch = 0; epoch < n_iter && n > 0; ++epoch) {
    const std::vector<std::size_t> perm = shuffled_indices(n, rng);
    for (std::size_t s = 0; s < n; s += bs) {
      const std::size_t m = std::min(s + bs, n) - s;
      double* v_data = visibles.data();
      double* v_neg = v_data + m * d;
      double* h_pos = hiddens.data();
      double* h_neg = h_pos + m * h;
      for (std::size_t r = 0; r < m; ++r)
        for (std::size_t j = 0; j < d; ++j) v_data[r * d + j] = x(perm[s + r], j);
      const bool wide = m * h * d >= kParallelWork;
      over_slices(h, kHiddenSlice, wide, [&](std::size_t k0, std::size_t k1) {
        dot_rows(v_data, m, w.data(), h, d, hidden.data(), h_pos, k0, k1);
      });
      sigmoid(h_pos, m * h);
      // uniform01's draws (the upper 53 bits of each 64-bit output), inlined here.
      for (std::size_t e = 0; e < m * h; ++e)
        sample[e] = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53 < h_pos[e] ? 1.0 : 0.0;
      over_slices(m, 4, wide, [&](std::size_t r0, std::size_t r1) {
        misc_internal::product_rows(sample.data(), h, 1, h, w.data(), d, visible.data(), v_neg, r0, r1);
      });
      sigmoid(v_neg, m * d);
      over_slices(h, kHiddenSlice, wide, [&](std::size_t k0, std::size_t k1) {
        dot_rows(v_neg, m, w.data(), h, d, hidden.data(), h_neg, k0, k1);
      });
      sigmoid(h_neg, m * h);
      // Every step reads the quantities above, computed before any of them moves.
      const double dm = static_cast<double>(m);
      step_by_mean_difference(v_data, v_neg, m, learning_rate, visible);
      step_by_mean_difference(h_pos, h_neg, m, learning_rate, hidden);
      // [h_pos; −h_neg]ᵀ·[v_data; v_neg], scaled by learning_rate / m.
      for (std::size_t e = 0; e < m * h; ++e) h_neg[e] = -h_neg[e];
      over_slices(h, kHiddenSlice, wide, [&](std::size_t k0, std::size_t k1) {
        misc_internal::product_rows_add(h_pos, 1, h, 2 * m, v_data, d, learning_rate / dm, w.data(), k0, k1);
      });
    }
  }
  out.components_by_feature = transposed(out.components);
  out.hidden_bias = std::move(hidden);
  out.visible_bias = std::move(visible);
  out.n_iter = n_iter;
  out.n_features = d;
  out.n_components = h;
  return out;
}

std::expected<Matrix, MlError> FittedBernoulliRBM::transform(MatrixView x) const {
  if (x.cols != n_features) return std::unexpected(misc_internal::width_mismatch(n_features, x.cols));
  Matrix out(x.rows, n_components);
  if (auto done = transform_into(x, out.data.data()); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<void, MlError> FittedBernoulliRBM::transform_into(MatrixView x, double* out) const {
  if (auto ok = misc_internal::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t h = n_components, d = n_features;
  if (x.rows == 0 || h == 0) return {};
  const bool contiguous = x.is_contiguous_row_major();
  // Wᵀ (d × h), so each block is one product on the lane kernel: four rows by
  // eight hidden units at a time, no sums across lanes.
  std::vector<double> built;
  const double* wt = components_by_feature.data();
  if (components_by_feature.size() != d * h) {
    built = transposed(components);
    wt = built.data();
  }
  // Row blocks of a fixed size, each written to its own rows; every entry is the
  // same bits whatever block it falls in, so the result depends on neither the
  // thread count nor the batch.
  parallel::for_each_chunk(x.rows, kTransformRows, [&](std::size_t begin, std::size_t end) {
    const std::size_t rows = end - begin;
    std::vector<double> copy;
    const double* block = x.data + static_cast<std::ptrdiff_t>(begin) * x.row_stride;
    if (!contiguous) {
      copy.resize(rows * d);
      for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < d; ++j) copy[i * d + j] = x(begin + i, j);
      block = copy.data();
    }
    double* target = out + begin * h;
    misc_internal::product_rows(block, d, 1, d, wt, h, hidden_bias.data(), target, 0, rows);
    sigmoid(target, rows * h);
  });
  return {};
}

}  // namespace rudivir::ml
