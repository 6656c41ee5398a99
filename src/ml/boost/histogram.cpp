#include "ml/boost/histogram.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <thread>
#include <type_traits>
#include <utility>

#include <immintrin.h>

#include "core/spin_pause.h"
#include "ml/boost/internal/compensated_cell.h"
#include "ml/boost/internal/hist_grow.h"
#include "ml/boost/internal/pair_fill.h"
#include "ml/boost/internal/pair_split.h"
#include "ml/boost/internal/signed_probability.h"
#include "ml/core/cpu_features.h"
#include "ml/core/parallel.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml {

namespace {

// A step of a level's work goes to the pool only when it holds at least this many
// units of a few nanoseconds each: one sample's add into a feature's histogram, or
// one bin of a node's subtraction and split search. Below it (a good hundred
// microseconds) waking the pool and its spinning cost more than the threads save.
// The rule reads the problem's sizes alone, and no step's result depends on who
// runs it.
constexpr std::size_t kParallelWork = 1u << 16;
// The units of one sample's move in a partition (a scattered write or two).
constexpr std::size_t kPartitionWork = 4;
// The units of one sample's step into the sums of a split's sides (an addition
// on each side's chain).
constexpr std::size_t kSideSumWork = 1;

using boost_internal::Pair;

// Adds samples [0, count) of `order` (kInOrder: 0, 1, 2, ..., read in place) to
// the compensated cells `sums` of K features, and with kCount counts them. V Pair
// without hessians: `gradients` holds the samples' signed probabilities.
template <typename V, std::size_t K, bool kInOrder, bool kCount, typename Index>
void add_samples(const std::uint8_t* const* column, const Index* order, const double* gradients,
                 const double* hessians, std::size_t count, boost_internal::CompensatedSums<V> (*sums)[256],
                 std::uint32_t (*counts)[256]) {
  static_assert(K == 1 || K == 2);
  if constexpr (K == 2) {
    boost_internal::fill_two<V>(column[0], column[1], kInOrder ? nullptr : order, gradients, hessians, count,
                                sums[0], sums[1], kCount ? counts[0] : nullptr, kCount ? counts[1] : nullptr);
  } else {
    boost_internal::fill_one<V>(column[0], kInOrder ? nullptr : order, gradients, hessians, count, sums[0],
                                kCount ? counts[0] : nullptr);
  }
}

// The histograms of K features from their compensated cells and cell counts
// (`counts[k]`, feature k's).
template <typename V, std::size_t K>
void write_cells(const boost_internal::CompensatedSums<V> (*sums)[256], const std::uint8_t* n_bins,
                 const std::uint32_t* const* counts, FeatureHistogram* out) {
  for (std::size_t k = 0; k < K; ++k) {
    out[k].resize(n_bins[k]);
    HistBin* cells = out[k].data();
    const std::uint32_t* n = counts[k];
    for (std::size_t b = 0; b < n_bins[k]; ++b) {
      if constexpr (std::is_same_v<V, double>) {
        // A sum of ones is its count; an empty cell's is +0.
        cells[b] = {sums[k][b].sum, static_cast<double>(n[b]), n[b]};
      } else {
        cells[b] = {sums[k][b].sum[0], sums[k][b].sum[1], n[b]};
      }
    }
  }
}

// The histograms of fill_histograms (below), a block of `block` positions at a
// time: ready(b) returns once block b's gradients and hessians are written.
// Blocks [first, ...) from the cells `start_cells` and counts `start_counts`
// (null: zero); without kCount the counts are `known_counts`. `pair`, with K = 2:
// a taker may have the second feature (see PairSplit), and handing(b) runs when
// it does. The cells are made here, each sum beside its compensation (all bits
// zero is +0), and copied out at the end: a node built in full has at least as
// many samples as bins, so the copy is small beside the fill.
template <typename V, std::size_t K, bool kInOrder, bool kCount, typename Index, typename Ready, typename Handing>
void fill_blocks(const std::uint8_t* const* columns, const std::uint8_t* n_bins, const Index* order,
                 const double* gradients, const double* hessians, std::size_t count, std::size_t block,
                 const std::uint32_t* const* known_counts, FeatureHistogram* out, const Ready& ready,
                 boost_internal::PairSplit* pair, const Handing& handing, std::size_t first = 0,
                 const void* start_cells = nullptr, const std::uint32_t* start_counts = nullptr) {
  using Sums = boost_internal::CompensatedSums<V>;
  Sums sums[K][256];
  std::uint32_t counts[K][256];
  for (std::size_t k = 0; k < K; ++k) {
    if (start_cells != nullptr) {
      std::memcpy(static_cast<void*>(sums[k]), start_cells, n_bins[k] * sizeof(Sums));
    } else {
      std::memset(static_cast<void*>(sums[k]), 0, n_bins[k] * sizeof(Sums));
    }
    if constexpr (kCount) {
      if (start_counts != nullptr) {
        std::memcpy(counts[k], start_counts, n_bins[k] * sizeof(std::uint32_t));
      } else {
        std::memset(counts[k], 0, n_bins[k] * sizeof(std::uint32_t));
      }
    }
  }
  if (pair != nullptr) pair->begin();
  for (std::size_t b = first, from = first * block; from < count; ++b, from += block) {
    if constexpr (K == 2) {
      if (pair != nullptr && pair->hand_over_if_asked(b, sums[1], n_bins[1], sizeof(Sums),
                                                      kCount ? counts[1] : nullptr, handing)) {
        fill_blocks<V, 1, kInOrder, kCount, Index>(columns, n_bins, order, gradients, hessians, count, block,
                                                   known_counts, out, ready, nullptr, handing, b, sums[0],
                                                   counts[0]);
        return;
      }
    }
    ready(b);
    const std::uint8_t* column[K];
    for (std::size_t k = 0; k < K; ++k) column[k] = kInOrder ? columns[k] + from : columns[k];
    add_samples<V, K, kInOrder, kCount, Index>(column, kInOrder ? nullptr : order + from, gradients + from,
                                               hessians != nullptr ? hessians + from : nullptr,
                                               std::min(count, from + block) - from, sums, counts);
  }
  const std::uint32_t* cell_counts[K];
  for (std::size_t k = 0; k < K; ++k) cell_counts[k] = kCount ? counts[k] : known_counts[k];
  write_cells<V, K>(sums, n_bins, cell_counts, out);
  if (pair != nullptr) pair->finish();
}

// Compensated sums over positions [begin, end) of a node's sample order for K
// features at once, so the order and the gradients are read once for all of them;
// `gradients` and `hessians` are already gathered in that order. Each cell still
// adds its samples in list order.
//
// `order` null: the samples are 0, 1, 2, ... (a root over every sample), whose
// bins are read in place.
//
// V double: every hessian is 1, so a cell's compensated hessian sum is its count
// and only the gradients are summed. V Pair: a cell's gradient and hessian sums
// share one two-lane vector.
//
// `known_counts`, when given, holds each feature's cell counts over these samples
// (a root's, the same in every tree of a fit), which the fill then leaves uncounted.
template <typename V, std::size_t K, bool kInOrder, bool kCount = true, typename Index>
void fill_histograms(const std::uint8_t* const* columns, const std::uint8_t* n_bins, const Index* order,
                     const double* gradients, const double* hessians, std::size_t count, FeatureHistogram* out,
                     const std::uint32_t* const* known_counts = nullptr) {
  const auto no_wait = [](std::size_t) {};
  fill_blocks<V, K, kInOrder, kCount, Index>(columns, n_bins, order, gradients, hessians, count,
                                             std::max<std::size_t>(count, 1), known_counts, out, no_wait, nullptr,
                                             no_wait);
}

// The bins of `count` samples (`order`) from the row-major `rows` (`p` bins a row,
// rows `row_stride` apart), into `out` feature after feature, `stride` apart: a
// tile of samples' rows is read (a cache line per sample) and written out a
// feature at a time.
template <typename Index>
void gather_bins_baseline(const std::uint8_t* __restrict rows, std::size_t row_stride, std::size_t p,
                          const Index* __restrict order, std::size_t count, std::uint8_t* __restrict out,
                          std::size_t stride) {
  constexpr std::size_t kTile = 64;
  constexpr std::size_t kTileFeatures = 64;
  // The rows a few samples ahead are asked for early: the samples lie far apart,
  // and each row is a miss of its own.
  constexpr std::size_t kAhead = 16;
  alignas(64) std::uint8_t tile[kTileFeatures][kTile];
  for (std::size_t f0 = 0; f0 < p; f0 += kTileFeatures) {
    const std::size_t w = std::min(kTileFeatures, p - f0);
    for (std::size_t q0 = 0; q0 < count; q0 += kTile) {
      const std::size_t m = std::min(kTile, count - q0);
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t q = q0 + j;
        if (q + kAhead < count)
          __builtin_prefetch(rows + static_cast<std::size_t>(order[q + kAhead]) * row_stride + f0);
        const std::uint8_t* row = rows + static_cast<std::size_t>(order[q]) * row_stride + f0;
        for (std::size_t f = 0; f < w; ++f) tile[f][j] = row[f];
      }
      for (std::size_t f = 0; f < w; ++f) std::memcpy(out + (f0 + f) * stride + q0, tile[f], m);
    }
  }
}

// gather_bins_baseline for rows whose stride is a multiple of 32 bytes, so that
// each group of 32 features is one load of a row: sixteen samples' rows are
// transposed in vector registers (each 128-bit lane sixteen features) by four
// rounds of byte interleaves, and each feature's sixteen bins go out in one
// store. The samples after the last whole sixteen take the baseline pass.
template <typename Index>
[[gnu::target("avx2")]] void gather_bins_avx2(const std::uint8_t* __restrict rows, std::size_t row_stride,
                                              std::size_t p, const Index* __restrict order, std::size_t count,
                                              std::uint8_t* __restrict out, std::size_t stride) {
  constexpr std::size_t kAhead = 32;
  const std::size_t whole = count / 16 * 16;
  for (std::size_t f0 = 0; f0 < p; f0 += 32) {
    const std::size_t w = std::min<std::size_t>(32, p - f0);
    for (std::size_t q0 = 0; q0 < whole; q0 += 16) {
      __m256i v[16];
      for (std::size_t j = 0; j < 16; ++j) {
        const std::size_t q = q0 + j;
        if (q + kAhead < count)
          __builtin_prefetch(rows + static_cast<std::size_t>(order[q + kAhead]) * row_stride + f0);
        v[j] = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(rows + static_cast<std::size_t>(order[q]) * row_stride + f0));
      }
      for (int round = 0; round < 4; ++round) {
        __m256i t[16];
        for (std::size_t j = 0; j < 8; ++j) {
          t[2 * j] = _mm256_unpacklo_epi8(v[j], v[j + 8]);
          t[2 * j + 1] = _mm256_unpackhi_epi8(v[j], v[j + 8]);
        }
        for (std::size_t j = 0; j < 16; ++j) v[j] = t[j];
      }
      // v[f]: feature f's sixteen bins in the low lane, feature 16 + f's in the high.
      std::uint8_t* at = out + f0 * stride + q0;
      for (std::size_t f = 0; f < std::min<std::size_t>(16, w); ++f)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + f * stride), _mm256_castsi256_si128(v[f]));
      for (std::size_t f = 16; f < w; ++f)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + f * stride), _mm256_extracti128_si256(v[f - 16], 1));
    }
  }
  if (whole < count) gather_bins_baseline(rows, row_stride, p, order + whole, count - whole, out + whole, stride);
}

template <typename Index>
void gather_bins(const std::uint8_t* __restrict rows, std::size_t row_stride, std::size_t p,
                 const Index* __restrict order, std::size_t count, std::uint8_t* __restrict out, std::size_t stride) {
  if (row_stride % 32 == 0 && has_avx2()) {
    gather_bins_avx2(rows, row_stride, p, order, count, out, stride);
  } else {
    gather_bins_baseline(rows, row_stride, p, order, count, out, stride);
  }
}

// The most features one histogram pass serves: four keep their cells in the first
// level cache beside the streamed samples.
constexpr std::size_t kMaxGroup = 4;

// Histograms of `width` (at most kMaxGroup) features whose bins are `columns`,
// read at the positions of `order`, or in place when `order` is null.
// `unit_hessians`: every hessian is 1 (`hessians` null); else null `hessians`
// means signed probabilities in `gradients`.
template <typename Index>
void fill_feature_group(const std::uint8_t* const* columns, const std::uint8_t* n_bins, std::size_t width,
                        const Index* order, const double* gradients, const double* hessians, bool unit_hessians,
                        std::size_t count, FeatureHistogram* out, const std::uint32_t* const* known_counts = nullptr) {
  // Two features per pass: their cells (with the compensations) and the streamed
  // samples fit the first level cache, where a third feature's would not.
  const auto pass = [&]<typename V, bool kInOrder>(std::size_t k) {
    if (known_counts != nullptr) {
      if (k + 1 < width) {
        fill_histograms<V, 2, kInOrder, false>(columns + k, n_bins + k, order, gradients, hessians, count, out + k,
                                               known_counts + k);
      } else {
        fill_histograms<V, 1, kInOrder, false>(columns + k, n_bins + k, order, gradients, hessians, count, out + k,
                                               known_counts + k);
      }
      return;
    }
    if (k + 1 < width) {
      fill_histograms<V, 2, kInOrder>(columns + k, n_bins + k, order, gradients, hessians, count, out + k);
    } else {
      fill_histograms<V, 1, kInOrder>(columns + k, n_bins + k, order, gradients, hessians, count, out + k);
    }
  };
  const auto run = [&]<bool kInOrder>() {
    for (std::size_t k = 0; k < width; k += 2) {
      if (!unit_hessians) {
        pass.template operator()<Pair, kInOrder>(k);
      } else {
        pass.template operator()<double, kInOrder>(k);
      }
    }
  };
  if (order == nullptr) {
    run.template operator()<true>();
  } else {
    run.template operator()<false>();
  }
}

using boost_internal::PackedBin;
using boost_internal::PackedHistograms;
static_assert(kMaxGroup <= boost_internal::kMaxPackedGroup);

struct FeatureBest {
  double gain = 0.0;
  std::uint8_t bin = 0;
  bool found = false;
};

// The gain of every candidate in [from, to) into `gains`, four at a time (the
// expression of the scalar search, lane by lane), and the first position of the
// largest above 0, or `to` when none is above 0; NaN never counts. The first best
// of the scalar scan that keeps a strictly larger gain. `sums` holds each
// candidate's left gradient sum and left hessian sum side by side.
RUDIVIR_VECTOR_LOOP
std::size_t best_candidate(const double* sums, std::size_t from, std::size_t to, double G, double H, double lambda,
                           double parent_term, double* gains) {
  Lanes top_lanes = {0.0, 0.0, 0.0, 0.0};
  std::size_t j = from;
  for (; j + kLaneCount <= to; j += kLaneCount) {
    Lanes a;
    Lanes b;
    __builtin_memcpy(&a, sums + 2 * j, sizeof a);
    __builtin_memcpy(&b, sums + 2 * j + kLaneCount, sizeof b);
    const Lanes l = __builtin_shuffle(a, b, LaneMask{0, 2, 4, 6});
    const Lanes h = __builtin_shuffle(a, b, LaneMask{1, 3, 5, 7});
    const Lanes r = G - l;
    const Lanes hr = H - h;
    const Lanes gain = l * l / (lambda + h) + r * r / (lambda + hr) - parent_term;
    __builtin_memcpy(gains + j, &gain, sizeof gain);
    top_lanes = gain > top_lanes ? gain : top_lanes;
  }
  double top = 0.0;
  for (std::size_t l = 0; l < kLaneCount; ++l) top = top_lanes[l] > top ? top_lanes[l] : top;
  for (; j < to; ++j) {
    const double gl = sums[2 * j];
    const double hl = sums[2 * j + 1];
    const double r = G - gl;
    gains[j] = gl * gl / (lambda + hl) + r * r / (lambda + (H - hl)) - parent_term;
    top = gains[j] > top ? gains[j] : top;
  }
  if (!(top > 0.0)) return to;
  std::size_t q = from;
  while (gains[q] != top) ++q;
  return q;
}

// The search of one feature by the definition: the running left sums after each
// candidate bin, the candidates that leave enough samples on both sides and keep
// a monotone constraint, the first best gain. Serves the constrained features and
// histograms whose counts need not be the node's own (a caller's).
FeatureBest best_of_feature_by_definition(const HistBin* hist, std::uint8_t n_bins, std::uint8_t constraint,
                                          double G, double H, std::size_t n_node, const HistTreeSettings& s) {
  FeatureBest best;
  const double lambda = s.l2_regularization;
  const double parent_term = G * G / (lambda + H);
  const bool constrained = constraint == kMonotoneIncreasing || constraint == kMonotoneDecreasing;
  double gl = 0.0;
  double hl = 0.0;
  std::uint64_t nl = 0;
  for (std::size_t j = 0; j + 1 < n_bins; ++j) {
    gl += hist[j].grad_sum;
    hl += hist[j].hess_sum;
    nl += hist[j].count;
    if (nl < s.min_samples_leaf || n_node - nl < s.min_samples_leaf) continue;
    const double gr = G - gl;
    const double hr = H - hl;
    if (constrained) {
      const double wl = -gl / (lambda + hl);
      const double wr = -gr / (lambda + hr);
      if (constraint == kMonotoneIncreasing && !(wl <= wr)) continue;
      if (constraint == kMonotoneDecreasing && wl < wr) continue;
    }
    const double gain = gl * gl / (lambda + hl) + gr * gr / (lambda + hr) - parent_term;
    if (gain > best.gain) best = {gain, static_cast<std::uint8_t>(j), true};
  }
  return best;
}

// The candidates of one unconstrained feature of a node whose histogram counts
// are its own: positions [0, m), position q holding the left sums and sample count
// after a bin: bin q (dense), bin[q] (sparse), or bin 0 for q = 0 and packed[q - 1]'s
// bin after it (packed).
struct Candidates {
  // Position q's left gradient sum at 2(offset + q), its left hessian sum after
  // it, its left count at nl[offset + q].
  double sums[512];
  std::uint64_t nl[256];
  std::uint8_t bin[256];
  const PackedBin* packed = nullptr;
  std::size_t offset = 0;
  std::size_t m = 0;

  std::uint8_t bin_at(std::size_t q, bool dense) const {
    if (dense) return static_cast<std::uint8_t>(q);
    if (packed != nullptr) return q == 0 ? std::uint8_t{0} : packed[q - 1].bin;
    return bin[q];
  }
};

FeatureBest best_of_candidates(const Candidates& c, bool dense, double G, double H, std::size_t n_node,
                               const HistTreeSettings& s) {
  FeatureBest best;
  // The left counts only grow, so the candidates that leave enough samples on both
  // sides are a run, [below, fits). Its ends lie a leaf's minimum of samples in from
  // the ends of the positions, so they are walked to from there.
  const std::uint64_t min_leaf = s.min_samples_leaf;
  const std::uint64_t* nl = c.nl + c.offset;
  std::size_t below = 0;
  while (below < c.m && nl[below] < min_leaf) ++below;
  std::size_t fits = c.m;
  while (fits > below && n_node - nl[fits - 1] < min_leaf) --fits;
  if (below >= fits) return best;
  const double lambda = s.l2_regularization;
  const double parent_term = G * G / (lambda + H);
  double gains[256];
  const std::size_t q = best_candidate(c.sums + 2 * c.offset, below, fits, G, H, lambda, parent_term, gains);
  if (q < fits) best = {gains[q], c.bin_at(q, dense), true};
  return best;
}

// A feature's histogram: full cells, or (`cells` null) `n_packed` packed bins.
// `compact`: the packed bins are a subtraction's, with the bins left with nothing
// still among them; the search takes those out and sets `*packed_size`.
struct SearchFeature {
  const HistBin* cells;
  std::uint8_t n_bins;
  const PackedBin* packed = nullptr;
  std::size_t n_packed = 0;
  PackedBin* compact = nullptr;
  std::uint16_t* packed_size = nullptr;
};

// A cell's gradient and hessian sums, which lie side by side at its start: added
// lane by lane, they make the bits of the two scalar sums.
template <typename Cell>
Pair sums_of(const Cell& cell) {
  static_assert(offsetof(Cell, hess_sum) == sizeof(double));
  Pair v;
  std::memcpy(&v, static_cast<const void*>(&cell), sizeof v);
  return v;
}

// Every candidate bin of two features, their running sums (chains of dependent
// additions) advancing together so that they overlap.
template <std::size_t K>
void dense_candidates(const SearchFeature* features, Candidates* out) {
  Pair sums[K];
  std::uint64_t nl[K];
  std::size_t common = 255;
  for (std::size_t k = 0; k < K; ++k) {
    sums[k] = Pair{0.0, 0.0};
    nl[k] = 0;
    out[k].packed = nullptr;
    out[k].offset = 0;
    out[k].m = features[k].n_bins - 1u;
    common = std::min<std::size_t>(common, features[k].n_bins - 1u);
  }
  const auto step = [&](std::size_t k, std::size_t j) {
    const HistBin& cell = features[k].cells[j];
    sums[k] += sums_of(cell);
    nl[k] += cell.count;
    std::memcpy(out[k].sums + 2 * j, &sums[k], sizeof(Pair));
    out[k].nl[j] = nl[k];
  };
  for (std::size_t j = 0; j < common; ++j)
    for (std::size_t k = 0; k < K; ++k) step(k, j);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t j = common; j + 1 < features[k].n_bins; ++j) step(k, j);
}

// The candidates after bin 0 and after each bin with a sample or with sums that
// are not zero: a bin without either adds nothing to the left sums (which start
// at +0 and so never become -0), so its candidate repeats the one before it, same
// sums, same gain, and never wins the first best. Small nodes leave most bins so.
void sparse_candidates(const SearchFeature& feature, Candidates& out) {
  std::uint8_t kept[256];
  std::size_t m = 1;
  kept[0] = 0;
  for (std::size_t j = 1; j + 1 < feature.n_bins; ++j) {
    const HistBin& cell = feature.cells[j];
    // Integer arithmetic, not a branch; a sum of -0 adds nothing either.
    const std::uint64_t bits =
        ((std::bit_cast<std::uint64_t>(cell.grad_sum) | std::bit_cast<std::uint64_t>(cell.hess_sum)) << 1) |
        cell.count;
    kept[m] = static_cast<std::uint8_t>(j);
    m += bits != 0 ? 1 : 0;
  }
  Pair sums = {0.0, 0.0};
  std::uint64_t nl = 0;
  for (std::size_t q = 0; q < m; ++q) {
    const HistBin& cell = feature.cells[kept[q]];
    sums += sums_of(cell);
    nl += cell.count;
    std::memcpy(out.sums + 2 * q, &sums, sizeof sums);
    out.nl[q] = nl;
    out.bin[q] = kept[q];
  }
  out.packed = nullptr;
  out.offset = 0;
  out.m = m;
}

// sparse_candidates over a packed histogram: the same candidates (bin 0's, and
// those after each bin below the last with a sample or sums that are not ±0,
// which are all the packed bins) with the same running sums.
void packed_candidates(const SearchFeature& feature, Candidates& out) {
  const PackedBin* e = feature.packed;
  std::size_t n = feature.n_packed;
  // Entry 0 holds the sums of no bin, entry q + 1 those of bins 0 .. q.
  if (feature.compact != nullptr) {
    n = boost_internal::compact_packed(feature.compact, n, out.sums, out.nl);
    *feature.packed_size = static_cast<std::uint16_t>(n);
  } else {
    boost_internal::running_sums(e, n, out.sums, out.nl);
  }
  // Bin 0 is a candidate with a packed bin or without; the last bin is none.
  const std::size_t first = n > 0 && e[0].bin == 0 ? 1 : 0;
  const std::size_t last = n > 0 && e[n - 1].bin + 1u == feature.n_bins ? 1 : 0;
  out.packed = e + first;
  out.offset = first;
  out.m = n + 1 - first - last;
}

// Nodes with fewer samples are searched through the bins that hold something.
constexpr std::size_t kDenseSearchFrom = 256;

// The searches of up to kMaxSearchGroup features of one node.
constexpr std::size_t kMaxSearchGroup = 4;

// The best split of each of `width` (at most kMaxSearchGroup) features of a node.
// `own_counts`: the histograms count exactly the node's samples.
void best_of_features(const SearchFeature* features, const std::uint8_t* constraints, std::size_t width,
                      bool own_counts, double G, double H, std::size_t n_node, const HistTreeSettings& s,
                      FeatureBest* out) {
  SearchFeature free[kMaxSearchGroup];
  std::size_t slot[kMaxSearchGroup];
  std::size_t n_free = 0;
  for (std::size_t k = 0; k < width; ++k) {
    out[k] = FeatureBest{};
    if (features[k].n_bins < 2) continue;
    const bool constrained = constraints[k] == kMonotoneIncreasing || constraints[k] == kMonotoneDecreasing;
    if (constrained || !own_counts) {
      const HistBin* cells = features[k].cells;
      HistBin full[256];
      std::size_t n_packed = features[k].n_packed;
      if (features[k].compact != nullptr) {
        n_packed = boost_internal::compact_packed(features[k].compact, n_packed);
        *features[k].packed_size = static_cast<std::uint16_t>(n_packed);
      }
      if (cells == nullptr) {
        // The full cells of a packed histogram.
        std::memset(static_cast<void*>(full), 0, features[k].n_bins * sizeof(HistBin));
        for (std::size_t q = 0; q < n_packed; ++q) {
          const PackedBin& e = features[k].packed[q];
          full[e.bin] = {e.grad_sum, e.hess_sum, e.count};
        }
        cells = full;
      }
      out[k] = best_of_feature_by_definition(cells, features[k].n_bins, constraints[k], G, H, n_node, s);
      continue;
    }
    free[n_free] = features[k];
    slot[n_free++] = k;
  }
  // A node with fewer samples than bins leaves most of them empty.
  const bool dense = n_node >= kDenseSearchFrom;
  Candidates candidates[2];
  std::size_t q = 0;
  if (dense) {
    for (; q + 2 <= n_free; q += 2) {
      dense_candidates<2>(free + q, candidates);
      out[slot[q]] = best_of_candidates(candidates[0], true, G, H, n_node, s);
      out[slot[q + 1]] = best_of_candidates(candidates[1], true, G, H, n_node, s);
    }
  }
  for (; q < n_free; ++q) {
    if (dense) {
      dense_candidates<1>(free + q, candidates);
    } else if (free[q].cells == nullptr) {
      packed_candidates(free[q], candidates[0]);
    } else {
      sparse_candidates(free[q], candidates[0]);
    }
    out[slot[q]] = best_of_candidates(candidates[0], dense, G, H, n_node, s);
  }
}

constexpr std::size_t kNoRecord = std::numeric_limits<std::size_t>::max();

// Copies `n` values to `to`. With kPastCaches the whole cache lines of the
// destination are streamed past the caches (which would read each line before it
// is written), the partial ones at the ends stored as usual: threads that share
// the memory's bandwidth gain by it. A thread alone keeps the lines in its caches
// for the next level, which reads them, and ordinary stores measured faster there.
// Inlined: it runs a few times for every block of a partition's samples.
template <bool kPastCaches, typename T>
[[gnu::always_inline]] inline void stream_copy(T* to, const T* from, std::size_t n) {
  if constexpr (!kPastCaches) {
    std::memcpy(static_cast<void*>(to), from, n * sizeof(T));
    return;
  }
  constexpr std::size_t kLine = 64 / sizeof(T);
  std::size_t i = 0;
  while (i < n && (reinterpret_cast<std::uintptr_t>(to + i) & 63) != 0) {
    to[i] = from[i];
    ++i;
  }
  for (; i + kLine <= n; i += kLine) {
    for (std::size_t k = 0; k < 64; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reinterpret_cast<const char*>(from + i) + k));
      _mm_stream_si128(reinterpret_cast<__m128i*>(reinterpret_cast<char*>(to + i) + k), v);
    }
  }
  for (; i < n; ++i) to[i] = from[i];
}

// How a node comes by its histograms: none (it and its sibling are leaves), built
// over its own samples, its parent's minus its built sibling's, or passed in.
enum class HistogramSource : std::uint8_t { None, Build, Subtract, Given };

// A node while the tree grows. Its samples are positions [begin, end) of the
// sample order of its level; partitions keep every node's order.
template <typename Index>
struct Record {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t depth = 0;
  HistogramSource source = HistogramSource::None;
  std::size_t sibling = kNoRecord;
  double value = 0.0;
  double gradient_sum = -0.0;
  double hessian_sum = -0.0;
  bool grows = false;
  // The sums above were made while the parent was partitioned.
  bool sums_known = false;
  // Else the sums above are those of the first `summed` samples, a chain begun
  // while the parent was partitioned, which the node's own chain goes on from.
  std::size_t summed = 0;
  // The gradients and hessians of this node's samples sit at its positions of the
  // level's gathered buffers, in its sample order.
  bool gathered = false;
  double best_gain = 0.0;
  std::vector<FeatureHistogram> histograms;
  // In place of `histograms`, for nodes (and the larger children of nodes) with
  // fewer than kPackedBelow samples.
  bool packed = false;
  PackedHistograms packed_histograms;
  // Subtracted in full and then packed (a larger child of a full parent).
  bool packs_after_subtraction = false;
  const Index* rows = nullptr;  // the sample order holding this node's positions
  // Set once the node is split.
  bool split = false;
  // A leaf whose samples its parent (split by side, see sums_by_side) left mixed
  // with its sibling's.
  bool shares_parent_rows = false;
  // The node's bins gathered by its level, feature f's at gathered_bins + f *
  // LevelGrower::gathered_stride_, in its sample order; null when not gathered.
  const std::uint8_t* gathered_bins = nullptr;
  std::size_t feature = 0;
  std::uint8_t bin = 0;
  std::size_t left = kNoRecord;
  std::size_t right = kNoRecord;

  std::size_t size() const { return end - begin; }
};

// Where a split node's bins of its split feature are read: at position q (less
// `shift`) of the node's bins gathered by its level, which lie in its sample
// order, or by sample number in the column. The same bins either way.
struct SplitBins {
  const std::uint8_t* bins;
  std::size_t shift;
  bool by_position;

  std::uint8_t at(std::size_t q, std::size_t s) const { return bins[by_position ? q - shift : s]; }
};

// The sums of the first samples of a split's sides (see chain_sides):
// {left g, left h, right g, right h} over `lefts` and `rights` samples.
struct SideChain {
  std::size_t lefts = 0;
  std::size_t rights = 0;
  std::array<double, 4> sums;
};

// One slice of the work of a level: a node and a piece of it (a feature, or a
// range of its positions).
struct Job {
  std::size_t record;
  std::size_t part;
};

// A sample's gradient and hessian, at `at` of g and h: with kSigned from its signed
// probability in g (h not read), with kUnitHessians the gradient alone.
template <bool kUnitHessians, bool kSigned>
[[gnu::always_inline]] inline void values_at(const double* g, const double* h, std::size_t at, double& gradient,
                                             double& hessian) {
  if constexpr (kSigned) {
    const Pair v = boost_internal::binary_values(g[at]);
    gradient = v[0];
    hessian = v[1];
  } else {
    gradient = g[at];
    if constexpr (!kUnitHessians) hessian = h[at];
  }
}

// Returns once `flag` is set, doing meanwhile whatever help() finds (true while
// it found some). It spins a while, then gives its core away: the thread that
// sets the flag may be one the host has stopped.
template <typename Help>
void wait_until_set(const std::atomic<std::uint8_t>& flag, const Help& help) {
  for (unsigned spins = 0; flag.load(std::memory_order_acquire) == 0;) {
    if (help()) continue;
    if (++spins < 256) {
      core::spin_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

// task(0), task(1), ..., task(n - 1), on the pool when `parallel` holds: each of
// the loop's n runs begins the next task not yet begun, so the tasks begin in
// index order on whichever threads come first (the long ones first, where the
// caller puts them there), and a thread that comes late, or a host that stops
// one, delays only the last tasks.
template <typename Task>
void for_each_in_order(bool parallel, std::size_t n, const Task& task) {
  std::atomic<std::size_t> next{0};
  parallel::for_each_if(parallel, n, [&](std::size_t) { task(next.fetch_add(1, std::memory_order_relaxed)); });
}

// The tree is grown a level at a time, so that the nodes of a level share the
// thread pool; every node computes exactly what the depth-first definition asks of
// it (its sums in sample order, its histograms built or subtracted, its best split),
// and the nodes are laid out depth-first, left before right, at the end.
template <typename Index>
class LevelGrower {
  using Record = ml::Record<Index>;

 public:
  LevelGrower(const BinnedMatrix& binned, std::span<const double> g, std::span<const double> h,
              const HistTreeSettings& settings, boost_internal::HistGrowWorkspace& ws)
      : binned_(binned), g_(g), h_(h), settings_(settings), ws_(ws) {}

  std::size_t grow(std::span<const std::size_t> samples, std::uint64_t depth, HistTree& tree,
                   std::vector<FeatureHistogram>* parent_histograms,
                   std::vector<boost_internal::HistLeafRows>* leaves, const boost_internal::PendingRows* pending) {
    counts_match_samples_ = parent_histograms == nullptr;
    pairs_leaves_ = leaves == nullptr || ws_.paired_leaves;
    bind_workspace();
    bins_per_node_ = 0;
    max_bins_ = 0;
    for (const BinInfo& info : binned_.bin_infos) {
      bins_per_node_ += info.n_bins;
      max_bins_ = std::max<std::size_t>(max_bins_, info.n_bins);
    }
    const std::size_t n = samples.size();
    auto& order_buffer = ws_.template orders<Index>(true);
    order_buffer.resize(n);
    const std::size_t chunks = (n + kGatherChunk - 1) / kGatherChunk;
    std::vector<std::uint8_t> chunk_in_order(chunks);
    std::vector<std::uint8_t> chunk_unit(chunks);
    // Rows still pending are done here unless the root can be built beside them,
    // which needs the samples 0, 1, ..., n - 1. Until they are done the growth
    // reads no gradient or hessian and writes no sample order.
    pending_ = pending != nullptr && builds_root_beside(*pending, n, depth) ? pending : nullptr;
    const bool all_rows = ws_.all_rows && n == binned_.n_rows;
    if (pending_ != nullptr && !all_rows) {
      parallel::for_each_if(chunks > 1 && parallel_for(n), chunks, [&](std::size_t k) {
        const std::size_t from = k * kGatherChunk;
        const std::size_t to = std::min(n, from + kGatherChunk);
        bool ordered = true;
        for (std::size_t q = from; q < to; ++q) ordered &= samples[q] == q;
        chunk_in_order[k] = ordered;
      });
      if (!std::all_of(chunk_in_order.begin(), chunk_in_order.end(), [](std::uint8_t b) { return b != 0; }))
        pending_ = nullptr;
    }
    if (pending != nullptr && pending_ == nullptr) {
      parallel::for_each(pending->blocks, [&](std::size_t b) { pending->run(pending->context, b); });
    }
    if (pending_ != nullptr) {
      // The root's build writes the order once the rows are done.
      in_order_ = true;
      unit_hessians_ = pending_->unit_hessians;
    } else {
      // The copy of the sample list and the two checks on it, in one pass of chunks.
      parallel::for_each_if(chunks > 1 && parallel_for(n), chunks, [&](std::size_t k) {
        const std::size_t from = k * kGatherChunk;
        const std::size_t to = std::min(n, from + kGatherChunk);
        const double* h = h_.data();
        Index* order = order_buffer.data();
        bool ordered = true;
        // Signed probabilities stand for hessians below 1 (and the growth reads
        // them alone).
        bool unit = ws_.signed_probabilities == nullptr;
        if (all_rows) {
          for (std::size_t q = from; q < to; ++q) order[q] = static_cast<Index>(q);
          if (!ws_.unit_hessians && unit)
            for (std::size_t q = from; q < to; ++q) unit &= h[q] == 1.0;
          chunk_in_order[k] = 1;
          chunk_unit[k] = unit;
          return;
        }
        for (std::size_t q = from; q < to; ++q) {
          const std::size_t s = samples[q];
          order[q] = static_cast<Index>(s);
          ordered &= s == q;
          if (ws_.signed_probabilities == nullptr) unit &= h[s] == 1.0;
        }
        chunk_in_order[k] = ordered;
        chunk_unit[k] = unit;
      });
      in_order_ = std::all_of(chunk_in_order.begin(), chunk_in_order.end(), [](std::uint8_t b) { return b != 0; });
      unit_hessians_ = std::all_of(chunk_unit.begin(), chunk_unit.end(), [](std::uint8_t b) { return b != 0; });
    }
    ws_.template orders<Index>(false).resize(n);
    signed_ = unit_hessians_ ? nullptr : ws_.signed_probabilities;
    const std::size_t moved_per_sample =
        sizeof(Index) + (reads_hessians() ? 2 : 1) * sizeof(double);
    streams_ = 2 * moved_per_sample * n >= kStreamFrom;
    ws_.gradients.resize(n);
    ws_.next_gradients.resize(n);
    if (reads_hessians()) {
      ws_.hessians.resize(n);
      ws_.next_hessians.resize(n);
    }
    records_.clear();
    Record root;
    root.begin = 0;
    root.end = n;
    root.depth = depth;
    root.rows = order_buffer.data();
    if (parent_histograms != nullptr) {
      root.source = HistogramSource::Given;
      root.histograms = std::move(*parent_histograms);
    } else {
      root.source = HistogramSource::Build;
    }
    records_.push_back(std::move(root));
    std::vector<std::size_t> level{0};
    Index* in = order_buffer.data();
    Index* out = ws_.template orders<Index>(false).data();
    while (!level.empty()) {
      level = grow_level(level, in, out);
      std::swap(in, out);
    }
    if (leaves != nullptr) {
      leaves->clear();
      for (const Record& r : records_) {
        const bool pair = r.split && sums_by_side(r);
        if ((r.split && !pair) || r.shares_parent_rows) continue;
        boost_internal::HistLeafRows leaf{nullptr, nullptr, r.size(), r.value};
        if (pair) {
          leaf.value = records_[r.left].value;
          leaf.sides = ws_.sides.data() + r.begin;
          leaf.right_value = records_[r.right].value;
        }
        if constexpr (std::is_same_v<Index, std::uint32_t>) {
          leaf.narrow = r.rows + r.begin;
        } else {
          leaf.wide = r.rows + r.begin;
        }
        leaves->push_back(leaf);
      }
    }
    return lay_out(tree);
  }

 private:
  static bool parallel_for(std::size_t work) { return work >= kParallelWork; }

  // A node's gradients are gathered in its sample order unless it is a root over
  // samples 0, 1, 2, ... or its parent's partition gathered them.
  bool gathers_gradients(std::size_t id) const { return !(id == 0 && in_order_) && !records_[id].gathered; }

  // The positions of one gather job; a node's bins take far longer to gather than
  // its gradients (a cache miss per sample), so those jobs are shorter, lest a
  // level with one such node wait for its one job.
  static std::size_t gather_chunk(std::size_t bins_at) {
    return bins_at != kNoRecord ? kBinGatherChunk : kGatherChunk;
  }

  // Whether a built node of `size` samples gathers its bins: its samples lie so far
  // apart that its fill would walk the whole of every column for them, where a
  // gather fetches one cache line per sample; in a matrix that stays in the caches
  // the gather would only add a pass.
  bool gathers_bins(std::size_t size) const {
    const std::size_t n = binned_.n_rows;
    return ws_.many_growths && n * binned_.n_features >= kRowBinsFrom && n * row_stride() <= kRowBinsUpTo &&
           size * kSparseRows <= n;
  }

  // What the workspace keeps of a matrix serves growths over that matrix alone.
  void bind_workspace() {
    if (ws_.matrix == &binned_ && ws_.matrix_rows == binned_.n_rows && ws_.matrix_features == binned_.n_features)
      return;
    ws_.matrix = &binned_;
    ws_.matrix_rows = binned_.n_rows;
    ws_.matrix_features = binned_.n_features;
    ws_.has_row_bins = false;
    ws_.root_counts.clear();
    ws_.root_counts_samples = 0;
  }

  // The bytes from one sample's row of bins to the next: a power of two while a
  // row fits a cache line, so that no row straddles two.
  std::size_t row_stride() const {
    const std::size_t p = binned_.n_features;
    return p <= 64 ? std::bit_ceil(p) : p;
  }

  // The row-major copy of the bins, made once for the matrix of a fit.
  void make_row_bins() {
    const std::size_t n = binned_.n_rows;
    const std::size_t p = binned_.n_features;
    if (ws_.has_row_bins) return;
    const std::size_t stride = row_stride();
    ws_.row_bins.resize(n * stride);
    // Blocks of rows whose copy stays in the second level cache while each
    // feature's column is read into it.
    constexpr std::size_t kBlock = 4096;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    std::uint8_t* rows = ws_.row_bins.data();
    parallel::for_each_if(blocks > 1 && parallel_for(n * p), blocks, [&](std::size_t k) {
      const std::size_t from = k * kBlock;
      const std::size_t to = std::min(n, from + kBlock);
      for (std::size_t f = 0; f < p; ++f) {
        const std::uint8_t* column = binned_.columns[f].data();
        for (std::size_t i = from; i < to; ++i) rows[i * stride + f] = column[i];
      }
    });
    ws_.has_row_bins = true;
  }

  // The cell counts of a root over samples 0, 1, ..., n - 1, once a fill made them.
  const std::uint32_t* root_counts(std::size_t n, std::size_t feature) const {
    return ws_.root_counts_samples == n && !ws_.root_counts.empty() ? ws_.root_counts.data() + feature * 256
                                                                    : nullptr;
  }
  void keep_root_counts(const Record& root) {
    const std::size_t p = binned_.n_features;
    ws_.root_counts.assign(p * 256, 0);
    for (std::size_t f = 0; f < p; ++f)
      for (std::size_t b = 0; b < root.histograms[f].size(); ++b)
        ws_.root_counts[f * 256 + b] = root.histograms[f][b].count;
    ws_.root_counts_samples = root.size();
  }

  // f.template operator()<kUnitHessians, kSigned>() for the growth's values: unit
  // hessians, gradients and hessians, or signed probabilities in their place.
  template <typename F>
  decltype(auto) with_values(const F& f) const {
    if (unit_hessians_) return f.template operator()<true, false>();
    if (signed_ != nullptr) return f.template operator()<false, true>();
    return f.template operator()<false, false>();
  }

  // The values a node not gathered reads by sample number: the signed
  // probabilities when the growth moves those, else the gradients (beside h_).
  const double* values_by_number() const { return signed_ != nullptr ? signed_ : g_.data(); }

  // Whether the growth reads hessians of their own (neither all 1 nor given by
  // signed probabilities), and where: by sample number, or node r's gathered ones.
  bool reads_hessians() const { return !unit_hessians_ && signed_ == nullptr; }
  const double* hessians_by_number() const { return reads_hessians() ? h_.data() : nullptr; }
  const double* gathered_hessians(const Record& r) const {
    return reads_hessians() ? ws_.hessians.data() + r.begin : nullptr;
  }

  // Each node's sums are plain and in sample order, a chain of dependent additions;
  // the chains of up to kSumGroup nodes advance together so that they overlap.
  static constexpr std::size_t kSumGroup = 4;

  template <bool kUnitHessians, bool kSigned>
  void sum_group_of(const std::size_t* ids, std::size_t m, const Index* in) {
    double gs[kSumGroup];
    double hs[kSumGroup];
    std::size_t begin[kSumGroup];
    std::size_t size[kSumGroup];
    // Gathered nodes are read in position order, the others by sample number: the
    // same values in the same order.
    bool gathered[kSumGroup];
    // The chains by decreasing length: while k of them go on, they are the first k.
    std::size_t by_length[kSumGroup];
    for (std::size_t j = 0; j < m; ++j) {
      const Record& r = records_[ids[j]];
      gs[j] = r.gradient_sum;
      hs[j] = r.hessian_sum;
      begin[j] = r.begin + r.summed;
      size[j] = r.size() - r.summed;
      gathered[j] = records_[ids[j]].gathered;
      by_length[j] = j;
    }
    std::sort(by_length, by_length + m, [&](std::size_t a, std::size_t b) { return size[a] > size[b]; });
    // The K longest chains take their samples [from, to) side by side, each sum in
    // a register: a sum kept in memory would add a store and a load to every
    // addition of its chain.
    const auto advance = [&]<std::size_t K>(std::size_t from, std::size_t to) {
      double g_sum[K];
      double h_sum[K];
      const double* g[K];
      const double* h[K];
      std::size_t at[K];
      bool by_number[K];
#pragma GCC unroll 4
      for (std::size_t j = 0; j < K; ++j) {
        const std::size_t c = by_length[j];
        g_sum[j] = gs[c];
        h_sum[j] = hs[c];
        g[j] = gathered[c] ? ws_.gradients.data() : values_by_number();
        h[j] = gathered[c] ? ws_.hessians.data() : h_.data();
        at[j] = begin[c];
        by_number[j] = !gathered[c];
      }
      for (std::size_t t = from; t < to; ++t) {
#pragma GCC unroll 4
        for (std::size_t j = 0; j < K; ++j) {
          const std::size_t q = at[j] + t;
          const std::size_t a = by_number[j] ? static_cast<std::size_t>(in[q]) : q;
          double gv;
          double hv;
          values_at<kUnitHessians, kSigned>(g[j], h[j], a, gv, hv);
          g_sum[j] += gv;
          if constexpr (!kUnitHessians) h_sum[j] += hv;
        }
      }
#pragma GCC unroll 4
      for (std::size_t j = 0; j < K; ++j) {
        gs[by_length[j]] = g_sum[j];
        hs[by_length[j]] = h_sum[j];
      }
    };
    static_assert(kSumGroup == 4);
    // All m chains up to the shortest one's end, then the m - 1 longest up to the
    // next end, and so on.
    std::size_t done = 0;
    for (std::size_t k = m; k > 0; --k) {
      const std::size_t until = size[by_length[k - 1]];
      if (until <= done) continue;
      switch (k) {
        case 1:
          advance.template operator()<1>(done, until);
          break;
        case 2:
          advance.template operator()<2>(done, until);
          break;
        case 3:
          advance.template operator()<3>(done, until);
          break;
        default:
          advance.template operator()<4>(done, until);
          break;
      }
      done = until;
    }
    for (std::size_t j = 0; j < m; ++j) {
      Record& r = records_[ids[j]];
      r.gradient_sum = gs[j];
      // A sum of ones from -0 is exact: the count, or -0 for no sample.
      if constexpr (kUnitHessians) {
        r.hessian_sum = r.size() > 0 ? static_cast<double>(r.size()) : -0.0;
      } else {
        r.hessian_sum = hs[j];
      }
    }
  }

  // Adds v to the left sum when `left` is all ones and to the right one when it is
  // zero; the other side adds -0, which changes no sum. Masks, not a branch: the
  // sides of a split do not predict.
  static void add_to_side(double v, std::uint64_t left, double& to_left, double& to_right) {
    constexpr std::uint64_t kNegativeZero = std::uint64_t{1} << 63;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    to_left += std::bit_cast<double>((bits & left) | (kNegativeZero & ~left));
    to_right += std::bit_cast<double>((bits & ~left) | (kNegativeZero & left));
  }

  // Partitions positions [from, to) of `in` into `out` (left samples from `l`,
  // right ones from `rr`, each side in sample order) and, with kGather, gathers
  // the gradients and hessians of the sides asked for to the positions their
  // samples move to in the next level's buffers. `gathered`: the node's own sit at
  // its positions of the level's buffers, else they are read by sample number.
  // With kSums, returns each side's gradient and hessian sums in sample order:
  // {left g, left h, right g, right h}, each from -0 as in sum_group_of (the other
  // side's turn adds -0, which changes no sum). kBackward: the positions are
  // walked from the end, `l` and `rr` being one past the last left and right
  // sample's places. kSigned: the values read and gathered are the samples' signed
  // probabilities, one a sample.
  template <bool kSums, bool kUnitHessians, bool kSigned, bool kBackward, bool kGather>
  std::array<double, 4> scatter(const Index* in, std::size_t from, std::size_t to, bool gathered,
                                SplitBins column, std::uint8_t bin, std::size_t l, std::size_t rr,
                                bool gather_left, bool gather_right, Index* out) {
    static_assert(!(kSums && kBackward));
    const double* g = gathered ? ws_.gradients.data() : values_by_number();
    const double* h = gathered ? ws_.hessians.data() : h_.data();
    // A side not gathered writes its values over and over into a sink: masks pick
    // the destination, not a branch.
    double sink[2];
    const auto base_of = [&](double* buffer, bool gather, std::size_t side) {
      return gather ? reinterpret_cast<std::uintptr_t>(buffer) : reinterpret_cast<std::uintptr_t>(sink + side);
    };
    const std::uintptr_t g_left = base_of(ws_.next_gradients.data(), gather_left, 0);
    const std::uintptr_t g_right = base_of(ws_.next_gradients.data(), gather_right, 0);
    const std::uintptr_t h_left = base_of(ws_.next_hessians.data(), gather_left, 1);
    const std::uintptr_t h_right = base_of(ws_.next_hessians.data(), gather_right, 1);
    const std::uintptr_t keep_left = gather_left ? ~std::uintptr_t{0} : 0;
    const std::uintptr_t keep_right = gather_right ? ~std::uintptr_t{0} : 0;
    double gl = -0.0;
    double hl = -0.0;
    double gr = -0.0;
    double hr = -0.0;
    for (std::size_t i = from; i < to; ++i) {
      const std::size_t q = kBackward ? from + to - 1 - i : i;
      const std::size_t s = in[q];
      const std::size_t at = gathered ? q : s;
      // Masks, not a branch: the sides of a split do not predict.
      const std::size_t goes_left = column.at(q, s) <= bin ? 1 : 0;
      const std::uintptr_t left = std::uintptr_t{0} - goes_left;
      if constexpr (kBackward) {
        l -= goes_left;
        rr -= 1 - goes_left;
      }
      const std::size_t to_position = rr + ((l - rr) & left);
      out[to_position] = static_cast<Index>(s);
      if constexpr (!kBackward) {
        l += goes_left;
        rr += 1 - goes_left;
      }
      if constexpr (kGather) {
        const std::uintptr_t offset = to_position * sizeof(double) & (keep_right ^ ((keep_left ^ keep_right) & left));
        *reinterpret_cast<double*>((g_right ^ ((g_left ^ g_right) & left)) + offset) = g[at];
        if constexpr (!kUnitHessians && !kSigned)
          *reinterpret_cast<double*>((h_right ^ ((h_left ^ h_right) & left)) + offset) = h[at];
      }
      if constexpr (kSums) {
        double gv;
        double hv;
        values_at<kUnitHessians, kSigned>(g, h, at, gv, hv);
        add_to_side(gv, left, gl, gr);
        if constexpr (!kUnitHessians) add_to_side(hv, left, hl, hr);
      }
    }
    return {gl, hl, gr, hr};
  }

  // scatter for levels larger than the caches, whose lines would be read from
  // memory only to be written over: a block of samples is partitioned into a
  // stage that stays in the first level cache, each sample written to both sides'
  // next places and counted on its own (masks, not a branch), and the stage's runs
  // go out by stream_copy<kPastCaches>. With kSums and unit hessians
  // the stages of gradients alternate between two buffers, and each side's sum
  // adds the previous block's gradients of that side, in order, while the next
  // block's samples move: the two chains of additions, as long as their sides,
  // overlap the moves, where a chain as long as the block would hold up this
  // light loop. (With hessians the loop's own work hides the four chains.)
  template <bool kSums, bool kUnitHessians, bool kSigned, bool kBackward, bool kGather, bool kPastCaches>
  std::array<double, 4> scatter_streamed(const Index* in, std::size_t from, std::size_t to, bool gathered,
                                         SplitBins column, std::uint8_t bin, std::size_t l, std::size_t rr,
                                         bool gather_left, bool gather_right, Index* out) {
    static_assert(!(kSums && kBackward));
    const double* g = gathered ? ws_.gradients.data() : values_by_number();
    const double* h = gathered ? ws_.hessians.data() : h_.data();
    double* next_g = ws_.next_gradients.data();
    double* next_h = ws_.next_hessians.data();
    constexpr std::size_t kBlock = 256;
    constexpr bool kLagged = kSums && kUnitHessians;
    constexpr std::size_t kBuffers = kLagged ? 2 : 1;
    alignas(64) Index stage_i[2][kBlock];
    alignas(64) double stage_g[kBuffers][2][kBlock];
    alignas(64) double stage_h[2][kBlock];
    double gl = -0.0;
    double hl = -0.0;
    double gr = -0.0;
    double hr = -0.0;
    // The previous block's left and right counts, whose values are yet to be added.
    std::size_t pending_l = 0;
    std::size_t pending_r = 0;
    std::size_t buffer = 0;
    for (std::size_t first = from; first < to; first += kBlock) {
      const std::size_t m = std::min(to - first, kBlock);
      double (*const sg)[kBlock] = stage_g[buffer];
      const double (*const pg)[kBlock] = stage_g[kBuffers - 1 - buffer];
      std::size_t nl = 0;
      std::size_t nr = 0;
      const auto move = [&](std::size_t i) {
        const std::size_t q = kBackward ? from + to - 1 - i : i;
        const std::size_t s = in[q];
        const std::size_t at = gathered ? q : s;
        const std::size_t goes_left = column.at(q, s) <= bin ? 1 : 0;
        const std::size_t sl = kBackward ? kBlock - 1 - nl : nl;
        const std::size_t sr = kBackward ? kBlock - 1 - nr : nr;
        stage_i[0][sl] = static_cast<Index>(s);
        stage_i[1][sr] = static_cast<Index>(s);
        if constexpr (kGather || kLagged) {
          sg[0][sl] = g[at];
          sg[1][sr] = g[at];
          if constexpr (!kUnitHessians && !kSigned) {
            stage_h[0][sl] = h[at];
            stage_h[1][sr] = h[at];
          }
        }
        nl += goes_left;
        nr += 1 - goes_left;
        if constexpr (kSums && !kLagged) {
          const std::uint64_t left = std::uint64_t{0} - goes_left;
          double gv;
          double hv;
          values_at<false, kSigned>(g, h, at, gv, hv);
          add_to_side(gv, left, gl, gr);
          add_to_side(hv, left, hl, hr);
        }
      };
      const auto add_left = [&](std::size_t j) { gl = boost_internal::sum_plus(gl, pg[0][j]); };
      const auto add_right = [&](std::size_t j) { gr = boost_internal::sum_plus(gr, pg[1][j]); };
      std::size_t j = 0;
      if constexpr (kLagged) {
        for (const std::size_t both = std::min({m, pending_l, pending_r}); j < both; ++j) {
          move(first + j);
          add_left(j);
          add_right(j);
        }
        for (const std::size_t end = std::min(m, pending_l); j < end; ++j) {
          move(first + j);
          add_left(j);
        }
        for (const std::size_t end = std::min(m, pending_r); j < end; ++j) {
          move(first + j);
          add_right(j);
        }
      }
      for (; j < m; ++j) move(first + j);
      if constexpr (kLagged) {
        for (std::size_t k = m; k < pending_l; ++k) add_left(k);
        for (std::size_t k = m; k < pending_r; ++k) add_right(k);
        pending_l = nl;
        pending_r = nr;
        buffer ^= 1;
      }
      if constexpr (kBackward) {
        l -= nl;
        rr -= nr;
      }
      const std::size_t from_l = kBackward ? kBlock - nl : 0;
      const std::size_t from_r = kBackward ? kBlock - nr : 0;
      stream_copy<kPastCaches>(out + l, stage_i[0] + from_l, nl);
      stream_copy<kPastCaches>(out + rr, stage_i[1] + from_r, nr);
      if constexpr (kGather) {
        if (gather_left) stream_copy<kPastCaches>(next_g + l, sg[0] + from_l, nl);
        if (gather_right) stream_copy<kPastCaches>(next_g + rr, sg[1] + from_r, nr);
        if constexpr (!kUnitHessians && !kSigned) {
          if (gather_left) stream_copy<kPastCaches>(next_h + l, stage_h[0] + from_l, nl);
          if (gather_right) stream_copy<kPastCaches>(next_h + rr, stage_h[1] + from_r, nr);
        }
      }
      if constexpr (!kBackward) {
        l += nl;
        rr += nr;
      }
    }
    // The last block's gradients, both chains side by side while both last.
    if constexpr (kLagged) {
      const double (*const pg)[kBlock] = stage_g[kBuffers - 1 - buffer];
      const std::size_t both = std::min(pending_l, pending_r);
      for (std::size_t j = 0; j < both; ++j) {
        gl = boost_internal::sum_plus(gl, pg[0][j]);
        gr = boost_internal::sum_plus(gr, pg[1][j]);
      }
      for (std::size_t j = both; j < pending_l; ++j) gl = boost_internal::sum_plus(gl, pg[0][j]);
      for (std::size_t j = both; j < pending_r; ++j) gr = boost_internal::sum_plus(gr, pg[1][j]);
    }
    // The streamed lines are seen by the threads that read them next.
    if constexpr (kPastCaches) _mm_sfence();
    return {gl, hl, gr, hr};
  }

  // Node ids by decreasing sample count (ties by id): long chains begin first.
  void sort_longest_first(std::vector<std::size_t>& ids) const {
    std::sort(ids.begin(), ids.end(), [&](std::size_t a, std::size_t b) {
      return records_[a].size() != records_[b].size() ? records_[a].size() > records_[b].size() : a < b;
    });
  }

  // The sums of both sides of a split over positions [from, to) of `in`, as
  // scatter<true, ...> makes them, without moving a sample; each position's side
  // goes to ws_.sides.
  template <bool kUnitHessians, bool kSigned>
  std::array<double, 4> side_sums(const Index* in, std::size_t from, std::size_t to, bool gathered,
                                  SplitBins column, std::uint8_t bin) const {
    std::uint8_t* sides = ws_.sides.data();
    const double* g = gathered ? ws_.gradients.data() : values_by_number();
    const double* h = gathered ? ws_.hessians.data() : h_.data();
    double gl = -0.0;
    double hl = -0.0;
    double gr = -0.0;
    double hr = -0.0;
    for (std::size_t q = from; q < to; ++q) {
      const std::size_t s = in[q];
      const std::size_t at = gathered ? q : s;
      const std::uint8_t right = column.at(q, s) > bin ? 1 : 0;
      sides[q] = right;
      const std::uint64_t left = std::uint64_t{right} - 1;
      double gv;
      double hv;
      values_at<kUnitHessians, kSigned>(g, h, at, gv, hv);
      add_to_side(gv, left, gl, gr);
      if constexpr (!kUnitHessians) add_to_side(hv, left, hl, hr);
    }
    return {gl, hl, gr, hr};
  }

  // side_sums over positions [from, to) whose sides ws_.sides already holds, added
  // to `sums` (from -0 at the node's first position): the same additions.
  template <bool kUnitHessians, bool kSigned>
  void add_marked_sides(const Index* in, std::size_t from, std::size_t to, bool gathered,
                        std::array<double, 4>& sums) const {
    const std::uint8_t* sides = ws_.sides.data();
    const double* g = gathered ? ws_.gradients.data() : values_by_number();
    const double* h = gathered ? ws_.hessians.data() : h_.data();
    double gl = sums[0];
    double hl = sums[1];
    double gr = sums[2];
    double hr = sums[3];
    for (std::size_t q = from; q < to; ++q) {
      const std::size_t at = gathered ? q : in[q];
      const std::uint64_t left = std::uint64_t{sides[q]} - 1;
      double gv;
      double hv;
      values_at<kUnitHessians, kSigned>(g, h, at, gv, hv);
      add_to_side(gv, left, gl, gr);
      if constexpr (!kUnitHessians) add_to_side(hv, left, hl, hr);
    }
    sums = {gl, hl, gr, hr};
  }

  // The first samples' sums of a split's two sides over positions [from, to) of
  // `in`, as scatter<true, ...> makes them, going on while `moving` (the other
  // tasks of the partition still running) is not 0; returns the sums and how
  // many samples of each side they hold. With unit hessians each block's
  // gradients are staged by side and added while the next block is staged, as
  // scatter_streamed does: each chain then takes its own side's samples alone.
  template <bool kUnitHessians, bool kSigned>
  SideChain chain_sides(const Index* in, std::size_t from, std::size_t to, bool gathered, SplitBins column,
                        std::uint8_t bin, const std::atomic<std::size_t>& moving) const {
    const double* g = gathered ? ws_.gradients.data() : values_by_number();
    const double* h = gathered ? ws_.hessians.data() : h_.data();
    constexpr std::size_t kBlock = 256;
    SideChain c;
    double gl = -0.0;
    double hl = -0.0;
    double gr = -0.0;
    double hr = -0.0;
    std::size_t q0 = from;
    if constexpr (kUnitHessians) {
      alignas(64) double stage[2][2][kBlock];
      std::size_t pending_l = 0;
      std::size_t pending_r = 0;
      std::size_t buffer = 0;
      const auto add_left = [&](std::size_t j) { gl = boost_internal::sum_plus(gl, stage[buffer ^ 1][0][j]); };
      const auto add_right = [&](std::size_t j) { gr = boost_internal::sum_plus(gr, stage[buffer ^ 1][1][j]); };
      for (; q0 < to && moving.load(std::memory_order_relaxed) != 0; q0 += kBlock) {
        const std::size_t m = std::min(to - q0, kBlock);
        double (*const sg)[kBlock] = stage[buffer];
        std::size_t nl = 0;
        std::size_t nr = 0;
        const auto put = [&](std::size_t j) {
          const std::size_t q = q0 + j;
          const std::size_t s = in[q];
          const double v = g[gathered ? q : s];
          const std::size_t goes_left = column.at(q, s) <= bin ? 1 : 0;
          sg[0][nl] = v;
          sg[1][nr] = v;
          nl += goes_left;
          nr += 1 - goes_left;
        };
        std::size_t j = 0;
        for (const std::size_t both = std::min({m, pending_l, pending_r}); j < both; ++j) {
          put(j);
          add_left(j);
          add_right(j);
        }
        for (const std::size_t end = std::min(m, pending_l); j < end; ++j) {
          put(j);
          add_left(j);
        }
        for (const std::size_t end = std::min(m, pending_r); j < end; ++j) {
          put(j);
          add_right(j);
        }
        for (; j < m; ++j) put(j);
        for (std::size_t k = m; k < pending_l; ++k) add_left(k);
        for (std::size_t k = m; k < pending_r; ++k) add_right(k);
        pending_l = nl;
        pending_r = nr;
        c.lefts += nl;
        c.rights += nr;
        buffer ^= 1;
      }
      for (std::size_t k = 0; k < pending_l; ++k) add_left(k);
      for (std::size_t k = 0; k < pending_r; ++k) add_right(k);
    } else {
      for (; q0 < to && moving.load(std::memory_order_relaxed) != 0; q0 += kBlock) {
        const std::size_t m = std::min(to - q0, kBlock);
        std::size_t nl = 0;
        for (std::size_t q = q0; q < q0 + m; ++q) {
          const std::size_t s = in[q];
          const std::size_t at = gathered ? q : s;
          const std::size_t goes_left = column.at(q, s) <= bin ? 1 : 0;
          const std::uint64_t left = std::uint64_t{0} - goes_left;
          double gv;
          double hv;
          values_at<false, kSigned>(g, h, at, gv, hv);
          add_to_side(gv, left, gl, gr);
          add_to_side(hv, left, hl, hr);
          nl += goes_left;
        }
        c.lefts += nl;
        c.rights += m - nl;
      }
    }
    c.sums = {gl, hl, gr, hr};
    return c;
  }

  // Whether a split node's children are summed by side and keep its positions
  // unmoved: both are leaves (at the depth limit), no caller needs their own
  // sample lists, and the node's histograms give its left count.
  bool sums_by_side(const Record& r) const {
    return pairs_leaves_ && counts_match_samples_ && r.depth + 1 >= settings_.max_depth;
  }

  // Whether a child's gradients and hessians are gathered while its parent is
  // partitioned. A child that builds histograms reads them so. A larger child that
  // grows reads them when it is partitioned in turn: by sample number that costs
  // a cache line per sample once its samples lie sparse, more than the gather, not
  // while they hold a quarter of the rows or more. A leaf only sums them, on the
  // way when its parent is in one piece. Who reads a value from where does not
  // change it.
  bool gathers_while_split(HistogramSource child_source, std::size_t child_size, bool parent_in_one_piece) const {
    switch (child_source) {
      case HistogramSource::Build:
        return true;
      case HistogramSource::Subtract:
        return 4 * child_size < binned_.n_rows;
      default:
        return !parent_in_one_piece;
    }
  }

  // How the children of split node `r` come by their histograms when `n_left` of
  // its samples go left: the smaller is built and the larger subtracted from the
  // parent's when either of them grows.
  std::array<HistogramSource, 2> child_sources(const Record& r, std::size_t n_left) const {
    const std::size_t n_right = r.size() - n_left;
    const auto grows = [&](std::size_t size) {
      return size >= 2 * settings_.min_samples_leaf && r.depth + 1 < settings_.max_depth;
    };
    if (!grows(n_left) && !grows(n_right)) return {HistogramSource::None, HistogramSource::None};
    if (n_left <= n_right) return {HistogramSource::Build, HistogramSource::Subtract};
    return {HistogramSource::Subtract, HistogramSource::Build};
  }

  // The sums of a child made by scatter.
  void set_sums(std::size_t id, double gradient_sum, double hessian_sum) {
    Record& r = records_[id];
    r.gradient_sum = gradient_sum;
    // A sum of ones from -0 is exact: the count, or -0 for no sample.
    r.hessian_sum = unit_hessians_ ? (r.size() > 0 ? static_cast<double>(r.size()) : -0.0) : hessian_sum;
    r.sums_known = true;
  }

  // Whether a root over n samples at `depth` can be built beside `pending` (if its
  // samples are 0, 1, ..., n - 1): it grows, is built in full with the cell counts
  // of an earlier root over the same samples, on the pool.
  bool builds_root_beside(const boost_internal::PendingRows& pending, std::size_t n, std::uint64_t depth) const {
    const std::size_t p = binned_.n_features;
    return pending.rows_per_block > 0 && pending.blocks == (n + pending.rows_per_block - 1) / pending.rows_per_block &&
           counts_match_samples_ && n >= kPackedBelow && n >= 2 * settings_.min_samples_leaf &&
           depth < settings_.max_depth && p > 0 && root_counts(n, 0) != nullptr && parallel_for(n * p);
  }

  // A pair fill is split only while this many of its blocks are left.
  static constexpr std::size_t kSplitBlocks = 4;
  // The positions of a block of a node's fill, the half with hessians: a taker's
  // fill of one feature then costs about half the pair's, and finer blocks let it
  // begin sooner (measured faster), where with unit hessians they only cost.
  static constexpr std::size_t kSplitBlock = 4096;
  std::size_t split_block() const { return unit_hessians_ ? kSplitBlock : kSplitBlock / 2; }

  // Takes the second feature of the open pair with the most blocks left among
  // pairs[0, n) (of `blocks(k)` blocks), if any has kSplitBlocks left, and fills
  // it with go_on(k, from, cells, counts); false when none is left to take.
  template <typename Blocks, typename GoOn>
  static bool take_a_pair(boost_internal::PairSplit* pairs, std::size_t n, const Blocks& blocks, bool counted,
                          const GoOn& go_on) {
    std::size_t chosen = n;
    std::size_t most = kSplitBlocks - 1;
    for (std::size_t k = 0; k < n; ++k) {
      if (!pairs[k].open()) continue;
      const std::size_t at = pairs[k].at();
      const std::size_t left = blocks(k) > at ? blocks(k) - at : 0;
      if (left > most) {
        most = left;
        chosen = k;
      }
    }
    if (chosen == n) return false;
    alignas(32) unsigned char cells[256 * sizeof(boost_internal::CompensatedSums<Pair>)];
    std::uint32_t counts[256];
    const std::size_t from = pairs[chosen].take(cells, counted ? counts : nullptr);
    if (from != boost_internal::PairSplit::kNone) go_on(chosen, from, static_cast<const void*>(cells), counts);
    return true;
  }

  // The root's sums and histograms (groups of `width` features) in one step with
  // the pending rows: the rows' blocks are claimed in increasing order, and every
  // sum or fill walks the blocks in order, doing unclaimed blocks while the one it
  // needs is not done. A claimed block is being done by a running task, so no wait
  // outlasts it, whatever threads the pool has and whenever it runs the tasks; the
  // threads beyond the root's tasks do blocks, and write the sample order once
  // every block is done. A thread whose task is done takes the second feature of
  // the pair fill furthest behind (see PairSplit).
  void build_root_beside(std::size_t width) {
    const boost_internal::PendingRows& pending = *pending_;
    Record& r = records_[0];
    const std::size_t n = r.size();
    const std::size_t p = binned_.n_features;
    const std::size_t blocks = pending.blocks;
    std::vector<std::atomic<std::uint8_t>> done(blocks);
    std::atomic<std::size_t> claimed{0};
    // The blocks done, and set once they all are.
    std::atomic<std::size_t> finished{0};
    std::atomic<std::uint8_t> all_done{0};
    // Claims and does the next block; false when every block is claimed.
    const auto do_next = [&] {
      if (claimed.load(std::memory_order_relaxed) >= blocks) return false;
      const std::size_t b = claimed.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks) return false;
      pending.run(pending.context, b);
      done[b].store(1, std::memory_order_release);
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == blocks) all_done.store(1, std::memory_order_release);
      return true;
    };
    // A sum or fill that waits does the next unclaimed block, wherever it lies:
    // the pass needs every thread it can get to keep ahead of the fills.
    // Once every block is claimed it spins, and after a while gives its core
    // away: the block it waits for may be on a thread the host has stopped.
    const auto ready = [&](std::size_t b) { wait_until_set(done[b], do_next); };
    const std::size_t groups = (p + width - 1) / width;
    const std::size_t own = 1 + groups;
    const std::size_t tasks = std::max(own, parallel::thread_count());
    // The sample order is written once every block is done (the blocks read the
    // last tree's leaf rows in the workspace), in chunks after the other tasks.
    Index* order = ws_.template orders<Index>(true).data();
    const std::size_t chunks = (n + kGatherChunk - 1) / kGatherChunk;
    const double* g = values_by_number();
    const double* h = hessians_by_number();
    double gradient_sum = -0.0;
    double hessian_sum = -0.0;
    // Each pair's fill, whose second feature a thread left without work takes.
    const std::size_t pairs = p / 2;
    std::unique_ptr<boost_internal::PairSplit[]> root_pairs(new boost_internal::PairSplit[pairs]);
    const std::size_t rpb = pending.rows_per_block;
    const auto no_handing = [](std::size_t) {};
    // fill_blocks over the rows in place, counts known.
    const auto fill = [&]<std::size_t K>(std::size_t f, boost_internal::PairSplit* pair, std::size_t first,
                                         const void* start) {
      const std::uint8_t* columns[2];
      std::uint8_t n_bins[2];
      const std::uint32_t* known[2];
      for (std::size_t q = 0; q < K; ++q) {
        columns[q] = binned_.columns[f + q].data();
        n_bins[q] = binned_.bin_infos[f + q].n_bins;
        known[q] = root_counts(n, f + q);
      }
      FeatureHistogram* hist = r.histograms.data() + f;
      if (!unit_hessians_) {
        fill_blocks<Pair, K, true, false, Index>(columns, n_bins, nullptr, g, h, n, rpb, known, hist, ready,
                                                 pair, no_handing, first, start);
      } else {
        fill_blocks<double, K, true, false, Index>(columns, n_bins, nullptr, g, h, n, rpb, known, hist, ready,
                                                   pair, no_handing, first, start);
      }
    };
    const auto split_pairs = [&] {
      const auto go_on = [&](std::size_t k, std::size_t from, const void* cells, const std::uint32_t*) {
        fill.template operator()<1>(2 * k + 1, nullptr, from, cells);
      };
      while (take_a_pair(root_pairs.get(), pairs, [&](std::size_t) { return blocks; }, false, go_on)) {
      }
    };
    // The fills, the longest, begin first, then the sums, then the order.
    for_each_in_order(true, tasks + chunks, [&](std::size_t task) {
      if (task >= tasks) {
        wait_until_set(all_done, do_next);
        const std::size_t from = (task - tasks) * kGatherChunk;
        const std::size_t to = std::min(n, from + kGatherChunk);
        for (std::size_t q = from; q < to; ++q) order[q] = static_cast<Index>(q);
        return;
      }
      if (task == groups) {
        // Plain sums in sample order from -0, as sum_group_of makes them.
        double gs = -0.0;
        double hs = -0.0;
        for (std::size_t b = 0, from = 0; from < n; ++b, from += pending.rows_per_block) {
          ready(b);
          const std::size_t to = std::min(n, from + pending.rows_per_block);
          with_values([&]<bool kUnitHessians, bool kSigned>() {
            for (std::size_t i = from; i < to; ++i) {
              double gv;
              double hv;
              values_at<kUnitHessians, kSigned>(g, h, i, gv, hv);
              gs += gv;
              if constexpr (!kUnitHessians) hs += hv;
            }
          });
        }
        gradient_sum = gs;
        hessian_sum = hs;
        split_pairs();
      } else if (task < groups) {
        const std::size_t first = task * width;
        const std::size_t width_here = std::min(width, p - first);
        for (std::size_t k = 0; k < width_here; k += 2) {
          const std::size_t f = first + k;
          if (k + 1 < width_here) {
            fill.template operator()<2>(f, &root_pairs[f / 2], 0, nullptr);
          } else {
            fill.template operator()<1>(f, nullptr, 0, nullptr);
          }
        }
        split_pairs();
      } else {
        while (do_next()) {
        }
        split_pairs();
      }
    });
    r.gradient_sum = gradient_sum;
    // A sum of ones from -0 is exact: the count.
    r.hessian_sum = unit_hessians_ ? static_cast<double>(n) : hessian_sum;
    r.sums_known = true;
    pending_ = nullptr;
  }

  // Where one piece of a split node moves its samples: its left count (when
  // counted), where its left and right samples start (or, walked backward, end),
  // which sides it gathers and, for a node in one piece, its sides' sums.
  struct Move {
    std::size_t lefts = 0;
    std::size_t left_at = 0;
    std::size_t right_at = 0;
    // The node's first piece; a piece after it walked forward is placed by its
    // task (see place) when the node's own counts give its left share.
    std::size_t node_first = 0;
    bool backward = false;
    bool gather_left = false;
    bool gather_right = false;
    std::array<double, 4> sums;
  };

  // The partition of a level's nodes that may split, stable, into the next
  // level's order at the same positions, the gradients and hessians gathered on
  // the way into the next level's buffers. Each node's tasks (a chain of its
  // children's sums beside the moves, the counts that place its middle pieces,
  // the moves of its pieces) are queued side by side once its split is chosen,
  // and begun in the order they were queued: a piece that waits for its node's
  // counts waits for tasks begun before it, and no task waits for one not begun.
  struct Partition {
    // The nodes, in level order, and for each of them (by its place here) what
    // follows.
    std::vector<std::size_t> nodes;
    // Pieces of at least kGatherChunk samples, as many as keep the pool busy: a
    // node in one piece has its children's sums made during its partition, the
    // others' children from the gathered buffers at the next level (who makes a
    // sum does not change it, so neither does the count).
    std::size_t piece = 1;
    std::vector<Job> pieces;
    // nodes[a]'s pieces: [first_piece[a], first_piece[a + 1]).
    std::vector<std::size_t> first_piece;
    // The node's values sit at its positions of the level's gathered buffers.
    std::vector<std::uint8_t> gathered;
    std::vector<std::size_t> n_left;
    // The node's children begin their sums beside the moves (see chain_sides).
    std::vector<std::uint8_t> chains;
    std::vector<SideChain> chain_results;
    std::vector<Move> moves;
    std::vector<std::atomic<std::uint8_t>> counted;
    // Slot q holds (a node's place, one of its tasks) once ready[q] is set.
    std::vector<std::pair<std::size_t, std::size_t>> queue;
    std::vector<std::atomic<std::uint8_t>> ready;
    std::atomic<std::size_t> reserved{0};
    std::atomic<std::size_t> claimed{0};
    // The count and move tasks not yet ended: the chains go on while any is left.
    std::atomic<std::size_t> moving{0};
    // The moves are worth the pool.
    bool parallel = false;
    // The nodes' children are leaves summed by side (see sums_by_side): each node
    // has one task, its sides' sums, which go to side_results once sided is set.
    bool sides = false;
    std::vector<std::array<double, 4>> side_results;
    std::vector<std::uint8_t> sided;
    // A long node's sides are marked in pieces of kSidePiece positions beside its
    // sums, which then walk the marks (see sum_marked_sides): side_pieces[a] of
    // them (0: one task does both), the first at side_first[a]; side_next[a]
    // the next piece not yet claimed, side_done[piece] set once it is marked.
    std::vector<std::size_t> side_pieces;
    std::vector<std::size_t> side_first;
    std::vector<std::atomic<std::size_t>> side_next;
    std::vector<std::atomic<std::uint8_t>> side_done;
  };

  // A node whose children are leaves, with hessians to sum beside the gradients,
  // goes in one piece: its partition makes the leaves' four sums on the way, where
  // pieces would gather both values of every leaf sample for chains at the next
  // level. (With unit hessians the gather and the chain are half as long, and the
  // pieces' balance pays more.)
  std::size_t piece_of(const Partition& s, const Record& r) const {
    return !unit_hessians_ && r.depth + 1 >= settings_.max_depth ? std::max<std::size_t>(r.size(), 1) : s.piece;
  }
  bool in_one_piece(const Partition& s, const Record& r) const { return r.size() <= piece_of(s, r); }
  std::size_t piece_from(const Partition& s, std::size_t k) const {
    const Record& r = records_[s.pieces[k].record];
    return r.begin + s.pieces[k].part * piece_of(s, r);
  }
  std::size_t piece_to(const Partition& s, std::size_t k) const {
    const Record& r = records_[s.pieces[k].record];
    return std::min(r.end, piece_from(s, k) + piece_of(s, r));
  }
  // When the histograms count the node's own samples, they give its left share,
  // so its first piece is walked forward from its start and its last backward
  // from its end: only the pieces between them are placed, by the counts of the
  // pieces before the last but one. Otherwise every piece is counted first.
  std::size_t counted_pieces(const Partition& s, std::size_t a) const {
    const std::size_t pieces = s.first_piece[a + 1] - s.first_piece[a];
    return counts_match_samples_ && pieces > 2 ? pieces - 2 : 0;
  }
  std::size_t tasks_of(const Partition& s, std::size_t a) const {
    if (s.sides) return std::max<std::size_t>(1, s.side_pieces[a]);
    return s.chains[a] + counted_pieces(s, a) + (s.first_piece[a + 1] - s.first_piece[a]);
  }

  // The pieces and tasks of `nodes` (in level order); `gathers_now` marks the
  // nodes whose values the level gathers before they split.
  void plan_partition(Partition& s, std::vector<std::size_t> nodes, const std::vector<std::uint8_t>& gathers_now) {
    s.nodes = std::move(nodes);
    const std::size_t m = s.nodes.size();
    std::size_t samples = 0;
    for (const std::size_t id : s.nodes) samples += records_[id].size();
    const std::size_t threads = parallel::thread_count();
    s.piece = threads <= 1 ? std::max<std::size_t>(samples, 1)
                           : std::max(kGatherChunk, (samples + 2 * threads - 1) / (2 * threads));
    s.first_piece.clear();
    s.pieces.clear();
    s.gathered.assign(m, 0);
    for (std::size_t a = 0; a < m; ++a) {
      const std::size_t id = s.nodes[a];
      const Record& r = records_[id];
      s.first_piece.push_back(s.pieces.size());
      for (std::size_t c = 0; c * piece_of(s, r) < r.size(); ++c) s.pieces.push_back({id, c});
      s.gathered[a] = r.gathered || gathers_now[id] != 0;
    }
    s.first_piece.push_back(s.pieces.size());
    // A sample moves in a few nanoseconds: small levels stay on one thread.
    s.parallel = s.pieces.size() > 1 && parallel_for(kPartitionWork * samples);
    // The children of the longest nodes in pieces begin their chains beside the
    // moves, over the node's samples in order (each to its side's chain), and stop
    // when the moves end: the next level's chains go on from there, so a long
    // chain no longer starts after the partition. Who adds a sum does not change it.
    s.chains.assign(m, 0);
    if (s.parallel) {
      std::vector<std::size_t> chained;
      for (const std::size_t id : s.nodes)
        if (!in_one_piece(s, records_[id])) chained.push_back(id);
      sort_longest_first(chained);
      chained.resize(std::min(chained.size(), std::max<std::size_t>(1, threads / 4)));
      for (const std::size_t id : chained) s.chains[std::find(s.nodes.begin(), s.nodes.end(), id) - s.nodes.begin()] = 1;
    }
    s.chain_results.assign(m, SideChain{});
    s.n_left.assign(m, 0);
    s.moves.assign(s.pieces.size(), Move{});
    s.counted = std::vector<std::atomic<std::uint8_t>>(s.pieces.size());
    std::size_t tasks = 0;
    std::size_t chains = 0;
    for (std::size_t a = 0; a < m; ++a) {
      tasks += tasks_of(s, a);
      chains += s.chains[a];
    }
    s.queue.resize(tasks);
    s.ready = std::vector<std::atomic<std::uint8_t>>(tasks);
    s.reserved.store(0, std::memory_order_relaxed);
    s.claimed.store(0, std::memory_order_relaxed);
    s.moving.store(tasks - chains, std::memory_order_relaxed);
  }

  // The side sums of `nodes`, whose children are leaves summed by side.
  void plan_sides(Partition& s, std::vector<std::size_t> nodes) {
    s.nodes = std::move(nodes);
    const std::size_t m = s.nodes.size();
    std::size_t samples = 0;
    for (const std::size_t id : s.nodes) samples += records_[id].size();
    s.sides = true;
    s.parallel = m > 1 && parallel_for(kSideSumWork * samples);
    s.pieces.clear();
    s.first_piece.assign(m + 1, 0);
    s.chains.assign(m, 0);
    s.side_results.assign(m, {});
    s.sided.assign(m, 0);
    s.side_pieces.assign(m, 0);
    s.side_first.assign(m, 0);
    std::size_t pieces = 0;
    std::size_t tasks = 0;
    for (std::size_t a = 0; a < m; ++a) {
      const std::size_t size = records_[s.nodes[a]].size();
      if (s.parallel && size >= 2 * kSidePiece) s.side_pieces[a] = (size + kSidePiece - 1) / kSidePiece;
      s.side_first[a] = pieces;
      pieces += s.side_pieces[a];
      tasks += tasks_of(s, a);
    }
    s.side_next = std::vector<std::atomic<std::size_t>>(m);
    s.side_done = std::vector<std::atomic<std::uint8_t>>(pieces);
    s.queue.resize(tasks);
    s.ready = std::vector<std::atomic<std::uint8_t>>(tasks);
    s.reserved.store(0, std::memory_order_relaxed);
    s.claimed.store(0, std::memory_order_relaxed);
  }

  // Node r's bins of feature f: those its level gathered, in its sample order, or
  // else the column, by sample number.
  const std::uint8_t* bins_of(const Record& r, std::size_t f) const {
    return r.gathered_bins != nullptr ? r.gathered_bins + f * gathered_stride_ : binned_.columns[f].data();
  }

  // Split node r's bins of its split feature.
  SplitBins split_bins(const Record& r) const {
    return {bins_of(r, r.feature), r.gathered_bins != nullptr ? r.begin : 0, r.gathered_bins != nullptr};
  }

  // The sums of both sides of split node `r` (see side_sums).
  std::array<double, 4> sum_sides(const Record& r, const Index* in) const {
    const SplitBins column = split_bins(r);
    return with_values([&]<bool kUnitHessians, bool kSigned>() {
      return side_sums<kUnitHessians, kSigned>(in, r.begin, r.end, r.gathered, column, r.bin);
    });
  }

  // Marks the sides of s.nodes[a]'s next piece not yet claimed; false when every
  // piece is claimed.
  bool mark_side_piece(Partition& s, std::size_t a, const Index* in) const {
    const std::size_t c = s.side_next[a].fetch_add(1, std::memory_order_relaxed);
    if (c >= s.side_pieces[a]) return false;
    const Record& r = records_[s.nodes[a]];
    const SplitBins column = split_bins(r);
    std::uint8_t* sides = ws_.sides.data();
    const std::size_t from = r.begin + c * kSidePiece;
    const std::size_t to = std::min(r.end, from + kSidePiece);
    for (std::size_t q = from; q < to; ++q) sides[q] = column.at(q, in[q]) > r.bin ? 1 : 0;
    s.side_done[s.side_first[a] + c].store(1, std::memory_order_release);
    return true;
  }

  // sum_sides for s.nodes[a] in pieces: each piece's sides marked (here, or by a
  // task beside, which the wait then outlasts by no more than one piece), then
  // added in order.
  std::array<double, 4> sum_marked_sides(Partition& s, std::size_t a, const Index* in) const {
    const Record& r = records_[s.nodes[a]];
    std::array<double, 4> sums{-0.0, -0.0, -0.0, -0.0};
    for (std::size_t c = 0; c < s.side_pieces[a]; ++c) {
      wait_until_set(s.side_done[s.side_first[a] + c], [&] { return mark_side_piece(s, a, in); });
      const std::size_t from = r.begin + c * kSidePiece;
      const std::size_t to = std::min(r.end, from + kSidePiece);
      with_values([&]<bool kUnitHessians, bool kSigned>() {
        add_marked_sides<kUnitHessians, kSigned>(in, from, to, r.gathered, sums);
      });
    }
    return sums;
  }

  // The left count of split node `r` from its histograms.
  std::size_t left_count(const Record& r) const {
    std::size_t count = 0;
    if (r.packed) {
      const PackedBin* e = r.packed_histograms.of(r.feature);
      const std::size_t m = r.packed_histograms.sizes[r.feature];
      for (std::size_t q = 0; q < m && e[q].bin <= r.bin; ++q) count += e[q].count;
    } else {
      const FeatureHistogram& hist = r.histograms[r.feature];
      for (std::size_t b = 0; b <= r.bin; ++b) count += hist[b].count;
    }
    return count;
  }

  void count_piece(Partition& s, std::size_t k, const Index* in) const {
    const Record& r = records_[s.pieces[k].record];
    const SplitBins column = split_bins(r);
    const std::size_t to = piece_to(s, k);
    std::size_t count = 0;
    if (s.pieces[k].record == 0 && in_order_) {
      // Samples 0, 1, 2, ...: the bins in place.
      for (std::size_t q = piece_from(s, k); q < to; ++q) count += column.at(q, q) <= r.bin ? 1 : 0;
    } else {
      for (std::size_t q = piece_from(s, k); q < to; ++q) count += column.at(q, in[q]) <= r.bin ? 1 : 0;
    }
    s.moves[k].lefts = count;
    s.counted[k].store(1, std::memory_order_release);
  }

  // Sets the moves of s.nodes[a]'s pieces once its split is chosen.
  void set_moves(Partition& s, std::size_t a) {
    const Record& r = records_[s.nodes[a]];
    if (r.split) {
      const std::size_t k = s.first_piece[a];
      const std::size_t last = s.first_piece[a + 1];
      std::size_t n_left = 0;
      if (counts_match_samples_) {
        n_left = left_count(r);
      } else {
        for (std::size_t q = k; q < last; ++q) n_left += s.moves[q].lefts;
      }
      s.n_left[a] = n_left;
      std::size_t l = r.begin;
      std::size_t rr = r.begin + n_left;
      for (std::size_t q = k; q < last; ++q) {
        if (counts_match_samples_ && q + 1 == last && q > k) {
          s.moves[q].left_at = r.begin + n_left;
          s.moves[q].right_at = r.end;
          s.moves[q].backward = true;
          break;
        }
        s.moves[q].node_first = k;
        if (counts_match_samples_ && q > k) continue;
        s.moves[q].left_at = l;
        s.moves[q].right_at = rr;
        l += s.moves[q].lefts;
        rr += piece_to(s, q) - piece_from(s, q) - s.moves[q].lefts;
      }
      const std::array<HistogramSource, 2> sources = child_sources(r, n_left);
      const bool one_piece = in_one_piece(s, r);
      const bool gather_left = gathers_while_split(sources[0], n_left, one_piece);
      const bool gather_right = gathers_while_split(sources[1], r.size() - n_left, one_piece);
      for (std::size_t q = k; q < last; ++q) {
        s.moves[q].gather_left = gather_left;
        s.moves[q].gather_right = gather_right;
      }
    }
  }

  // Queues the tasks of the nodes at `places` (m of them), whose splits are
  // chosen: their chains, then their counts, then their moves, as a partition of
  // those nodes alone would begin them. A node that does not split queues tasks
  // that do nothing.
  void queue_nodes(Partition& s, const std::size_t* places, std::size_t m) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < m; ++i) {
      if (!s.sides) set_moves(s, places[i]);
      n += tasks_of(s, places[i]);
    }
    std::size_t at = s.reserved.fetch_add(n, std::memory_order_relaxed);
    const auto put = [&](std::size_t a, std::size_t j) {
      s.queue[at] = {a, j};
      s.ready[at++].store(1, std::memory_order_release);
    };
    for (std::size_t i = 0; i < m; ++i)
      if (s.chains[places[i]] != 0) put(places[i], 0);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < counted_pieces(s, places[i]); ++j) put(places[i], s.chains[places[i]] + j);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = s.chains[places[i]] + counted_pieces(s, places[i]); j < tasks_of(s, places[i]); ++j)
        put(places[i], j);
  }

  // A piece after its node's first, walked forward, starts its sides where the
  // pieces before it end theirs: it waits for their counts, which were queued
  // before it, so no wait outlasts a running count.
  void place(Partition& s, std::size_t a, std::size_t k) const {
    Move& m = s.moves[k];
    const Record& r = records_[s.nodes[a]];
    m.left_at = r.begin;
    m.right_at = r.begin + s.n_left[a];
    for (std::size_t q = m.node_first; q < k; ++q) {
      wait_until_set(s.counted[q], [] { return false; });
      m.left_at += s.moves[q].lefts;
      m.right_at += piece_to(s, q) - piece_from(s, q) - s.moves[q].lefts;
    }
  }

  // The move of piece k of s.nodes[a]; a node in one piece has its children's
  // sums made on the way, in sample order.
  void move_piece(Partition& s, std::size_t a, std::size_t k, const Index* in, Index* out) {
    const Record& r = records_[s.pieces[k].record];
    const SplitBins column = split_bins(r);
    const std::size_t from = piece_from(s, k);
    const std::size_t to = piece_to(s, k);
    const bool gathered = s.gathered[a] != 0;
    Move& m = s.moves[k];
    if (counts_match_samples_ && k > m.node_first && !m.backward) place(s, a, k);
    const auto run = [&]<bool kUnitHessians, bool kSigned, bool kGather>() {
      const auto move = [&]<bool kSums, bool kBackward>() {
        if (streams_) {
          if (parallel::thread_count() == 1) {
            return scatter_streamed<kSums, kUnitHessians, kSigned, kBackward, kGather, false>(
                in, from, to, gathered, column, r.bin, m.left_at, m.right_at, m.gather_left, m.gather_right, out);
          }
          return scatter_streamed<kSums, kUnitHessians, kSigned, kBackward, kGather, true>(
              in, from, to, gathered, column, r.bin, m.left_at, m.right_at, m.gather_left, m.gather_right, out);
        }
        return scatter<kSums, kUnitHessians, kSigned, kBackward, kGather>(
            in, from, to, gathered, column, r.bin, m.left_at, m.right_at, m.gather_left, m.gather_right, out);
      };
      if (in_one_piece(s, r)) {
        m.sums = move.template operator()<true, false>();
      } else if (m.backward) {
        move.template operator()<false, true>();
      } else {
        move.template operator()<false, false>();
      }
    };
    const bool gather = m.gather_left || m.gather_right;
    with_values([&]<bool kUnitHessians, bool kSigned>() {
      gather ? run.template operator()<kUnitHessians, kSigned, true>()
             : run.template operator()<kUnitHessians, kSigned, false>();
    });
  }

  // Task j of s.nodes[a]: its chain, then its counts, then its moves; or its
  // sides' sums.
  void run_partition_task(Partition& s, std::size_t a, std::size_t j, const Index* in, Index* out) {
    const Record& r = records_[s.nodes[a]];
    if (s.sides) {
      if (!r.split) return;
      if (j > 0) {
        mark_side_piece(s, a, in);
        return;
      }
      s.side_results[a] = s.side_pieces[a] == 0 ? sum_sides(r, in) : sum_marked_sides(s, a, in);
      s.sided[a] = 1;
      return;
    }
    if (s.chains[a] != 0) {
      if (j == 0) {
        if (!r.split) return;
        const SplitBins column = split_bins(r);
        const bool gathered = s.gathered[a] != 0;
        s.chain_results[a] = with_values([&]<bool kUnitHessians, bool kSigned>() {
          return chain_sides<kUnitHessians, kSigned>(in, r.begin, r.end, gathered, column, r.bin, s.moving);
        });
        return;
      }
      --j;
    }
    const std::size_t counts = counted_pieces(s, a);
    if (r.split) {
      if (j < counts) {
        count_piece(s, s.first_piece[a] + j, in);
      } else {
        move_piece(s, a, s.first_piece[a] + j - counts, in, out);
      }
    }
    s.moving.fetch_sub(1, std::memory_order_relaxed);
  }

  // Begins queued tasks in queue order, waiting for each to be queued, until
  // every task is begun.
  void run_queued(Partition& s, const Index* in, Index* out) {
    const std::size_t tasks = s.queue.size();
    for (std::size_t q = s.claimed.fetch_add(1, std::memory_order_relaxed); q < tasks;
         q = s.claimed.fetch_add(1, std::memory_order_relaxed)) {
      wait_until_set(s.ready[q], [] { return false; });
      run_partition_task(s, s.queue[q].first, s.queue[q].second, in, out);
    }
  }

  // The children of the partitioned nodes that split, in level order, with what
  // the partition made of them.
  void finish_partition(Partition& s, std::vector<std::size_t>& next) {
    const auto begun = [&](std::size_t id, std::size_t count, double gradient_sum, double hessian_sum) {
      Record& r = records_[id];
      if (count == r.size()) {
        set_sums(id, gradient_sum, hessian_sum);
        return;
      }
      r.gradient_sum = gradient_sum;
      r.hessian_sum = hessian_sum;
      r.summed = count;
    };
    for (std::size_t a = 0; a < s.nodes.size(); ++a) {
      const std::size_t id = s.nodes[a];
      if (!records_[id].split) continue;
      add_children(id, s.n_left[a], next);
      const Record& r = records_[id];
      const Move& m = s.moves[s.first_piece[a]];
      records_[r.left].gathered = m.gather_left;
      records_[r.right].gathered = m.gather_right;
      if (in_one_piece(s, r)) {
        set_sums(r.left, m.sums[0], m.sums[1]);
        set_sums(r.right, m.sums[2], m.sums[3]);
      } else if (s.chains[a] != 0) {
        const SideChain& c = s.chain_results[a];
        begun(r.left, c.lefts, c.sums[0], c.sums[1]);
        begun(r.right, c.rights, c.sums[2], c.sums[3]);
      }
    }
  }

  std::vector<std::size_t> grow_level(const std::vector<std::size_t>& level, const Index* in, Index* out) {
    const std::size_t p = binned_.n_features;
    for (const std::size_t id : level) {
      Record& r = records_[id];
      r.rows = in;
      r.grows = !(r.size() < 2 * settings_.min_samples_leaf || r.depth >= settings_.max_depth || p == 0);
      // A root that stays a leaf needs no histograms; a child's are made for its
      // sibling's sake too.
      if (r.source == HistogramSource::Build && id == 0 && !r.grows) r.source = HistogramSource::None;
    }

    // Histograms built over the node's own samples, gradients gathered once per node.
    // A node whose samples lie far apart in the rows gathers its bins too, one row
    // of the row-major copy per sample, so that its fill reads them in order as the
    // root's does; the cells and their additions stay the same.
    std::vector<Job> gathers;
    std::vector<std::size_t> built;
    std::vector<std::size_t> bins_at(records_.size(), kNoRecord);
    std::size_t gathered_rows = 0;
    std::size_t build_cells = 0;
    for (const std::size_t id : level) {
      Record& r = records_[id];
      if (r.source != HistogramSource::Build) continue;
      built.push_back(id);
      build_cells += r.size() * p;
      if (counts_match_samples_ && r.size() < kPackedBelow) {
        r.packed = true;
        r.packed_histograms = fresh_packed(p, std::min(r.size(), max_bins_));
      } else {
        r.histograms = fresh_histograms(p);
        if (gathers_bins(r.size())) {
          bins_at[id] = gathered_rows;
          gathered_rows += r.size();
        }
      }
      // A root over samples 0, 1, 2, ... reads the gradients in place.
      if (gathers_gradients(id) || bins_at[id] != kNoRecord)
        for (std::size_t c = 0; c * gather_chunk(bins_at[id]) < r.size(); ++c) gathers.push_back({id, c});
    }
    if (gathered_rows > 0) {
      make_row_bins();
      ws_.gathered_bins.resize(gathered_rows * p);
      gathered_stride_ = gathered_rows;
      for (const std::size_t id : built)
        if (bins_at[id] != kNoRecord) records_[id].gathered_bins = ws_.gathered_bins.data() + bins_at[id];
    }
    // Wide groups read the samples fewest times; narrower ones when the pool
    // would otherwise wait for work. The sums do not depend on the width.
    std::size_t width = kMaxGroup;
    if (parallel_for(build_cells)) {
      const std::size_t threads = parallel::thread_count();
      bool any_packed = false;
      for (const std::size_t id : built) any_packed |= records_[id].packed;
      if (built.size() == 1) {
        // One node's groups run side by side, a round of them per pool's worth: the
        // width with the fewest features per thread, and of those the widest.
        const auto per_thread = [&](std::size_t w) { return (((p + w - 1) / w + threads - 1) / threads) * w; };
        for (std::size_t w = kMaxGroup / 2; w >= 1; w /= 2)
          if (per_thread(w) < per_thread(width)) width = w;
      } else if (!any_packed) {
        // A full fill reads the samples once per pair of features, so a group of
        // four is two passes one after the other: pairs spread the same passes over
        // more threads. Single features when the pairs would leave threads idle.
        width = built.size() * ((p + 1) / 2) >= threads ? 2 : 1;
      } else {
        // A packed fill with unit hessians takes up to four features a pass.
        while (width > 1 && built.size() * ((p + width - 1) / width) < 2 * threads) width /= 2;
      }
    }
    const std::size_t groups = (p + width - 1) / width;
    std::vector<Job> builds;
    builds.reserve(built.size() * groups);
    sort_longest_first(built);
    for (const std::size_t id : built)
      for (std::size_t c = 0; c < groups; ++c) builds.push_back({id, c});
    const auto gather_job = [&](std::size_t k) {
      const std::size_t id = gathers[k].record;
      const Record& r = records_[id];
      const std::size_t from = r.begin + gathers[k].part * gather_chunk(bins_at[id]);
      const std::size_t to = std::min(r.end, from + gather_chunk(bins_at[id]));
      if (gathers_gradients(id)) {
        const double* g = values_by_number();
        double* gathered = ws_.gradients.data();
        for (std::size_t q = from; q < to; ++q) gathered[q] = g[in[q]];
        if (reads_hessians()) {
          const double* h = h_.data();
          gathered = ws_.hessians.data();
          for (std::size_t q = from; q < to; ++q) gathered[q] = h[in[q]];
        }
      }
      if (bins_at[id] != kNoRecord)
        gather_bins(ws_.row_bins.data(), row_stride(), p, in + from, to - from,
                    ws_.gathered_bins.data() + bins_at[id] + (from - r.begin), gathered_rows);
    };
    if (pending_ != nullptr) {
      parallel::for_each_if(parallel_for(build_cells), gathers.size(), gather_job);
      gathers.clear();
      build_root_beside(width);
      builds.clear();
    }
    // Subtraction and split search of every growing node, a few features per job.
    // A search (and a subtraction) walks every bin of the node's features,
    // whatever its sample count, or every packed bin.
    std::size_t searched = 0;
    std::size_t search_cells = 0;
    for (const std::size_t id : level) {
      const Record& r = records_[id];
      if (!r.grows && r.source != HistogramSource::Subtract) continue;
      ++searched;
      // A packed node's bins: about one per sample and feature.
      search_cells += r.packed ? std::min(bins_per_node_, r.size() * p) : bins_per_node_;
    }
    // Narrower groups when the pool would otherwise wait for work; the searches do
    // not depend on the width.
    std::size_t search_width = kMaxSearchGroup;
    if (parallel_for(search_cells)) {
      const std::size_t wanted = 2 * parallel::thread_count();
      while (search_width > 1 && searched * ((p + search_width - 1) / search_width) < wanted) search_width /= 2;
    }
    const std::size_t search_groups = (p + search_width - 1) / search_width;
    std::vector<Job> searches;
    searches.reserve(searched * search_groups);
    for (const std::size_t id : level) {
      const Record& r = records_[id];
      if (!r.grows && r.source != HistogramSource::Subtract) continue;
      for (std::size_t c = 0; c < search_groups; ++c) searches.push_back({id, c});
    }
    // A full histogram of a node with fewer samples than kPackedBelow is packed once
    // subtracted, so that its descendants are packed too.
    for (const std::size_t id : level) {
      Record& r = records_[id];
      if (r.source != HistogramSource::Subtract || r.packed || !r.grows || !counts_match_samples_ ||
          r.size() >= kPackedBelow)
        continue;
      r.packs_after_subtraction = true;
      r.packed_histograms = fresh_packed(p, max_bins_);
    }
    std::vector<FeatureBest> bests(searches.size() * search_width);
    const auto search_job = [&](std::size_t k) {
      Record& r = records_[searches[k].record];
      const std::size_t first = searches[k].part * search_width;
      const std::size_t width_here = std::min(search_width, p - first);
      if (r.source == HistogramSource::Subtract) {
        const Record& sibling = records_[r.sibling];
        for (std::size_t f = first; f < first + width_here; ++f) {
          if (r.packed) {
            // A packed parent's children are packed.
            boost_internal::subtract_packed(r.packed_histograms.of(f), r.packed_histograms.sizes[f],
                                            sibling.packed_histograms.of(f), sibling.packed_histograms.sizes[f]);
          } else if (sibling.packed) {
            boost_internal::subtract_packed(r.histograms[f].data(), sibling.packed_histograms.of(f),
                                            sibling.packed_histograms.sizes[f]);
          } else {
            FeatureHistogram& large = r.histograms[f];
            const FeatureHistogram& small = sibling.histograms[f];
            for (std::size_t b = 0; b < large.size(); ++b) {
              large[b].grad_sum -= small[b].grad_sum;
              large[b].hess_sum -= small[b].hess_sum;
              large[b].count -= small[b].count;
            }
          }
        }
      }
      if (!r.grows) return;
      if (r.packs_after_subtraction) {
        for (std::size_t f = first; f < first + width_here; ++f)
          r.packed_histograms.sizes[f] =
              boost_internal::pack_cells(r.histograms[f].data(), r.histograms[f].size(), r.packed_histograms.of(f));
      }
      SearchFeature features[kMaxSearchGroup];
      std::uint8_t constraints[kMaxSearchGroup];
      for (std::size_t q = 0; q < width_here; ++q) {
        const std::size_t f = first + q;
        if (r.packed || r.packs_after_subtraction) {
          features[q] = {nullptr, binned_.bin_infos[f].n_bins, r.packed_histograms.of(f),
                         r.packed_histograms.sizes[f]};
          // A packed subtraction leaves the bins whose samples all went to the sibling
          // for the search to take out.
          if (r.packed && r.source == HistogramSource::Subtract) {
            features[q].compact = r.packed_histograms.of(f);
            features[q].packed_size = &r.packed_histograms.sizes[f];
          }
        } else {
          features[q] = {r.histograms[f].data(), binned_.bin_infos[f].n_bins};
        }
        constraints[q] = f < settings_.monotone_constraints.size() ? settings_.monotone_constraints[f] : 0;
      }
      best_of_features(features, constraints, width_here, counts_match_samples_, r.gradient_sum, r.hessian_sum,
                       r.size(), settings_,
                       bests.data() + k * search_width);
    };
    // The sums still unknown, a chain of additions per node, run beside the builds
    // (which do not need them), each job started early on a thread of its own.
    std::vector<std::size_t> pending;
    std::size_t sum_cells = 0;
    for (const std::size_t id : level) {
      if (records_[id].sums_known) continue;
      pending.push_back(id);
      sum_cells += records_[id].size() - records_[id].summed;
    }
    // Two chains in place advance side by side about as fast as one (each addition
    // waits on its chain's last), so when the jobs outnumber the threads they go in
    // pairs, the longest together, which leaves the builds more threads; in fours
    // when there are more chains than the pool could take two at a time. A chain
    // read by sample number waits on memory too, and goes alone while threads are
    // to spare. Who sums a node does not change its sums. The longest by what is
    // left of them (see Record::summed).
    std::sort(pending.begin(), pending.end(), [&](std::size_t a, std::size_t b) {
      const std::size_t left_a = records_[a].size() - records_[a].summed;
      const std::size_t left_b = records_[b].size() - records_[b].summed;
      return left_a != left_b ? left_a > left_b : a < b;
    });
    const std::size_t pool = parallel::thread_count();
    const std::size_t sum_group = pending.size() > 2 * pool               ? kSumGroup
                                  : pending.size() + builds.size() > pool ? 2
                                                                          : 1;
    const std::size_t sum_tasks = (pending.size() + sum_group - 1) / sum_group;
    // A node's search (with its subtraction) needs its histograms and its sums:
    // once the last build or chain it waits on ends, the thread that ran it does
    // the searches of the node and of its sibling, without waiting for the rest of
    // the level. Who searches a node does not change what it finds. A pair waits
    // on its built node's builds and on both nodes' chains.
    const auto waited_on = [&](std::size_t id) {
      const Record& r = records_[id];
      return r.source == HistogramSource::Build ? id : r.source == HistogramSource::Subtract ? r.sibling : kNoRecord;
    };
    std::vector<std::size_t> waits_on(searches.size());
    for (std::size_t k = 0; k < searches.size(); ++k) waits_on[k] = waited_on(searches[k].record);
    // Each waited-on node's jobs, [first_job[id], first_job[id + 1]) of `queued`,
    // and the count of builds and chains it waits on.
    std::vector<std::size_t> first_job(records_.size() + 1, 0);
    for (std::size_t k = 0; k < searches.size(); ++k)
      if (waits_on[k] != kNoRecord) ++first_job[waits_on[k] + 1];
    std::partial_sum(first_job.begin(), first_job.end(), first_job.begin());
    std::vector<std::size_t> queued(first_job.back());
    {
      std::vector<std::size_t> at(first_job.begin(), first_job.end() - 1);
      for (std::size_t k = 0; k < searches.size(); ++k)
        if (waits_on[k] != kNoRecord) queued[at[waits_on[k]]++] = k;
    }
    const auto has_jobs = [&](std::size_t id) { return id != kNoRecord && first_job[id + 1] > first_job[id]; };
    std::vector<std::atomic<std::uint32_t>> waiting(records_.size());
    for (const Job& job : builds)
      if (has_jobs(job.record)) waiting[job.record].fetch_add(1, std::memory_order_relaxed);
    for (const std::size_t id : pending)
      if (has_jobs(waited_on(id))) waiting[waited_on(id)].fetch_add(1, std::memory_order_relaxed);
    std::vector<std::size_t> later;
    for (std::size_t k = 0; k < searches.size(); ++k)
      if (waits_on[k] == kNoRecord || waiting[waits_on[k]].load(std::memory_order_relaxed) == 0) later.push_back(k);
    // The best split of search job k's features, if better than its node's so far;
    // a node's jobs are taken in order, so the lowest feature wins ties.
    const auto take_best = [&](std::size_t k) {
      Record& r = records_[searches[k].record];
      if (!r.grows) return;
      const std::size_t first = searches[k].part * search_width;
      const std::size_t width_here = std::min(search_width, p - first);
      for (std::size_t q = 0; q < width_here; ++q) {
        const FeatureBest& b = bests[k * search_width + q];
        if (b.found && b.gain > r.best_gain) {
          r.split = true;
          r.feature = first + q;
          r.bin = b.bin;
          r.best_gain = b.gain;
        }
      }
    };
    const bool splits_by_side = sums_by_side(records_[level[0]]);
    if (splits_by_side) ws_.sides.resize(ws_.template orders<Index>(true).size());
    // The nodes whose search a build or chain runs (see ended), which choose their
    // split in the loop below.
    std::vector<std::size_t> early;
    bool all_early = true;
    for (std::size_t k = 0; k < searches.size(); ++k) {
      const std::size_t id = searches[k].record;
      if (searches[k].part != 0 || !records_[id].grows) continue;
      if (waits_on[k] != kNoRecord && waiting[waits_on[k]].load(std::memory_order_relaxed) > 0) {
        early.push_back(id);
      } else {
        all_early = false;
      }
    }
    // A node's values sit at its positions of the gathered buffers once the loop
    // below has gathered them.
    std::vector<std::uint8_t> gathers_now(records_.size());
    for (const Job& job : gathers)
      if (!(job.record == 0 && in_order_)) gathers_now[job.record] = 1;
    // Splits into two leaves (a level's nodes share their depth) sum their sides
    // in tasks after the builds, and the other splits partition their nodes there,
    // each as soon as its node's split is chosen, beside the level's other builds,
    // rather than after them. When a task after the builds begins, every build and
    // chain has begun, so no wait outlasts a running one. The partition waits for
    // the loop when a node's search runs after it, or its counts are not its own;
    // and for a level of one pair, whose nodes are decided at once when its last
    // build ends: there the waiting tasks would only spin beside the builds.
    Partition split;
    const bool splits_in_loop = !splits_by_side && all_early && counts_match_samples_ && early.size() > 2;
    if (splits_in_loop) plan_partition(split, early, gathers_now);
    if (splits_by_side) plan_sides(split, early);
    const bool decides_early = splits_by_side || splits_in_loop;
    std::vector<std::size_t> place_of(decides_early ? records_.size() : 0, kNoRecord);
    for (std::size_t a = 0; a < split.nodes.size(); ++a) place_of[split.nodes[a]] = a;
    // Set for the nodes whose split the loop below chose (see ended).
    std::vector<std::atomic<std::uint8_t>> decided(decides_early ? records_.size() : 0);
    // One of the builds or chains node `id` waits on has ended: the last runs its jobs.
    const auto ended = [&](std::size_t id) {
      if (!has_jobs(id)) return;
      if (waiting[id].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      for (std::size_t q = first_job[id]; q < first_job[id + 1]; ++q) search_job(queued[q]);
      if (!decides_early) return;
      // A node's jobs lie side by side in `queued`, in order.
      for (std::size_t q = first_job[id]; q < first_job[id + 1]; ++q) take_best(queued[q]);
      // The node's and its sibling's tasks, the larger's first.
      std::size_t places[2];
      std::size_t m = 0;
      for (std::size_t q = first_job[id]; q < first_job[id + 1]; ++q) {
        const Job& job = searches[queued[q]];
        if (job.part == 0 && place_of[job.record] != kNoRecord) places[m++] = place_of[job.record];
      }
      if (m == 2 && records_[split.nodes[places[1]]].size() > records_[split.nodes[places[0]]].size())
        std::swap(places[0], places[1]);
      queue_nodes(split, places, m);
      for (std::size_t q = first_job[id]; q < first_job[id + 1]; ++q)
        decided[searches[queued[q]].record].store(1, std::memory_order_release);
    };
    // A node's builds read what its gathers write: each build waits for its node's
    // gathers, which begin before any build, so no wait outlasts a running gather.
    // A chain reads its node's values by sample number until the gathers are done:
    // the same values.
    std::vector<std::atomic<std::uint32_t>> gathers_left(records_.size());
    std::vector<std::atomic<std::uint8_t>> node_gathered(records_.size());
    for (const Job& job : gathers) gathers_left[job.record].fetch_add(1, std::memory_order_relaxed);
    const std::size_t threads = parallel::thread_count();
    const std::size_t split_workers =
        split.queue.empty() ? 0 : split.parallel ? std::min(threads, split.queue.size()) : 1;
    // A build of two features a thread left without work may split (see
    // PairSplit): the taker fills the second feature, and the node's search waits
    // on it as on one more build.
    std::unique_ptr<boost_internal::PairSplit[]> build_pairs(new boost_internal::PairSplit[builds.size()]);
    const auto splits = [&](std::size_t k) {
      const Record& r = records_[builds[k].record];
      return width == 2 && builds[k].part * 2 + 2 <= p && !r.packed && !(builds[k].record == 0 && in_order_);
    };
    const auto build_blocks = [&](std::size_t k) {
      return splits(k) ? (records_[builds[k].record].size() + split_block() - 1) / split_block() : 0;
    };
    // Features [f, f + K) of build k, K 2 (with its pair) or 1 (the second feature
    // of its pair, from block `from` with the cells and counts handed over).
    const auto fill_build = [&](std::size_t k, std::size_t from, const void* cells, const std::uint32_t* counts,
                                std::size_t features) {
      const std::size_t id = builds[k].record;
      Record& r = records_[id];
      const std::size_t f = builds[k].part * 2 + (features == 1 ? 1 : 0);
      const std::uint8_t* columns[2];
      std::uint8_t n_bins[2];
      for (std::size_t q = 0; q < features; ++q) {
        columns[q] = bins_of(r, f + q);
        n_bins[q] = binned_.bin_infos[f + q].n_bins;
      }
      FeatureHistogram* hist = r.histograms.data() + f;
      const double* g = ws_.gradients.data() + r.begin;
      // Null with signed probabilities in g.
      const double* h = gathered_hessians(r);
      const Index* order = r.gathered_bins != nullptr ? nullptr : in + r.begin;
      const auto no_wait = [](std::size_t) {};
      const auto handing = [&](std::size_t) {
        if (has_jobs(id)) waiting[id].fetch_add(1, std::memory_order_relaxed);
      };
      boost_internal::PairSplit* pair = features == 2 ? &build_pairs[k] : nullptr;
      const auto run = [&]<typename V, bool kInOrder>() {
        if (features == 2) {
          fill_blocks<V, 2, kInOrder, true, Index>(columns, n_bins, order, g, h, r.size(), split_block(), nullptr,
                                                   hist, no_wait, pair, handing);
        } else {
          fill_blocks<V, 1, kInOrder, true, Index>(columns, n_bins, order, g, h, r.size(), split_block(), nullptr,
                                                   hist, no_wait, pair, handing, from, cells, counts);
        }
      };
      const bool in_order = order == nullptr;
      if (!unit_hessians_) {
        in_order ? run.template operator()<Pair, true>() : run.template operator()<Pair, false>();
      } else {
        in_order ? run.template operator()<double, true>() : run.template operator()<double, false>();
      }
    };
    // Run by the tasks after the loop's last; not by a partition worker awaiting a
    // queued task, which may be one that other tasks wait on (a count) and must
    // not wait behind a fill.
    const auto split_builds = [&] {
      const auto go_on = [&](std::size_t k, std::size_t from, const void* cells, const std::uint32_t* counts) {
        fill_build(k, from, cells, counts, 1);
        ended(builds[k].record);
      };
      while (take_a_pair(build_pairs.get(), builds.size(), build_blocks, true, go_on)) {
      }
    };
    // The chains begin first, then the gathers, then the builds, those of the
    // largest nodes first, then the tasks queued as splits are chosen.
    const std::size_t after_builds = sum_tasks + gathers.size() + builds.size();
    // Threads left without work after every task has begun split builds.
    const bool parallel_loop =
        parallel_for(build_cells) || (sum_tasks > 1 && parallel_for(sum_cells)) || split.parallel;
    const std::size_t takers = parallel_loop && !builds.empty() ? threads : 0;
    for_each_in_order(parallel_loop, after_builds + split_workers + takers, [&](std::size_t at) {
      if (at >= after_builds + split_workers) {
        split_builds();
        return;
      }
      if (at >= after_builds) {
        run_queued(split, in, out);
        return;
      }
      if (at >= sum_tasks && at < sum_tasks + gathers.size()) {
        const std::size_t k = at - sum_tasks;
        gather_job(k);
        if (gathers_left[gathers[k].record].fetch_sub(1, std::memory_order_acq_rel) == 1)
          node_gathered[gathers[k].record].store(1, std::memory_order_release);
        return;
      }
      const std::size_t task = at < sum_tasks ? at : at - gathers.size();
      if (task < sum_tasks) {
        const std::size_t first = task * sum_group;
        const std::size_t m = std::min(sum_group, pending.size() - first);
        with_values([&]<bool kUnitHessians, bool kSigned>() {
          sum_group_of<kUnitHessians, kSigned>(pending.data() + first, m, in);
        });
        for (std::size_t j = first; j < first + m; ++j) ended(waited_on(pending[j]));
        return;
      }
      const std::size_t k = task - sum_tasks;
      Record& r = records_[builds[k].record];
      if (gathers_left[builds[k].record].load(std::memory_order_acquire) != 0)
        wait_until_set(node_gathered[builds[k].record], [] { return false; });
      const std::size_t first = builds[k].part * width;
      const std::size_t width_here = std::min(width, p - first);
      if (r.packed) {
        const bool in_place = builds[k].record == 0 && in_order_;
        const double* g = in_place ? values_by_number() : ws_.gradients.data() + r.begin;
        const double* h = in_place ? hessians_by_number() : gathered_hessians(r);
        // A packed node's few signed probabilities, as the gradients and hessians
        // the packed fill reads.
        double values[2][kPackedBelow];
        if (signed_ != nullptr) {
          for (std::size_t q = 0; q < r.size(); ++q) {
            const Pair v = boost_internal::binary_values(g[q]);
            values[0][q] = v[0];
            values[1][q] = v[1];
          }
          g = values[0];
          h = values[1];
        }
        boost_internal::fill_packed_group<Index>(binned_, first, width_here, in_place ? nullptr : in + r.begin, g,
                                                 h, r.size(), r.packed_histograms);
      } else if (splits(k)) {
        fill_build(k, 0, nullptr, nullptr, 2);
      } else {
        const std::uint8_t* columns[kMaxGroup];
        std::uint8_t n_bins[kMaxGroup];
        for (std::size_t q = 0; q < width_here; ++q) {
          columns[q] = bins_of(r, first + q);
          n_bins[q] = binned_.bin_infos[first + q].n_bins;
        }
        FeatureHistogram* hist = r.histograms.data() + first;
        if (builds[k].record == 0 && in_order_) {
          const std::uint32_t* known[kMaxGroup];
          for (std::size_t q = 0; q < width_here; ++q) known[q] = root_counts(r.size(), first + q);
          fill_feature_group<Index>(columns, n_bins, width_here, nullptr, values_by_number(),
                                    hessians_by_number(), unit_hessians_,
                                    r.size(), hist, known[0] != nullptr ? known : nullptr);
        } else {
          const double* g = ws_.gradients.data() + r.begin;
          // Null with signed probabilities in g.
          const double* h = gathered_hessians(r);
          fill_feature_group(columns, n_bins, width_here, r.gathered_bins != nullptr ? nullptr : in + r.begin, g, h,
                             unit_hessians_, r.size(), hist);
        }
      }
      ended(builds[k].record);
    });
    for (const Job& job : gathers)
      if (!(job.record == 0 && in_order_)) records_[job.record].gathered = true;

    if (level[0] == 0 && in_order_ && records_[0].source == HistogramSource::Build && !records_[0].packed &&
        root_counts(records_[0].size(), 0) == nullptr)
      keep_root_counts(records_[0]);
    for (const std::size_t id : level) {
      Record& r = records_[id];
      r.value = -r.gradient_sum / (settings_.l2_regularization + r.hessian_sum);
    }
    // The jobs no build or chain waited on.
    parallel::for_each_if(parallel_for(search_cells) && later.size() > 1, later.size(),
                          [&](std::size_t k) { search_job(later[k]); });
    for (const std::size_t id : level) {
      Record& r = records_[id];
      if (!r.packs_after_subtraction) continue;
      release(r.histograms);
      r.packed = true;
      r.packs_after_subtraction = false;
    }
    for (std::size_t k = 0; k < searches.size(); ++k)
      if (!decides_early || decided[searches[k].record].load(std::memory_order_relaxed) == 0) take_best(k);

    std::vector<std::size_t> next;
    // Split nodes whose children are summed by side, longest first.
    std::vector<std::size_t> by_side;
    std::size_t by_side_samples = 0;
    // Where a side task in the loop made a node's sums.
    const auto sided = [&](std::size_t id) {
      return splits_by_side && place_of[id] != kNoRecord && split.sided[place_of[id]] != 0;
    };
    if (!splits_in_loop) {
      std::vector<std::size_t> split_ids;
      for (const std::size_t id : level) {
        if (!records_[id].split) continue;
        if (sums_by_side(records_[id])) {
          by_side.push_back(id);
          if (!sided(id)) by_side_samples += records_[id].size();
        } else {
          split_ids.push_back(id);
        }
      }
      sort_longest_first(by_side);
      // (A level's nodes share their depth: a level summed by side has no moves.)
      if (!splits_by_side) plan_partition(split, std::move(split_ids), gathers_now);
      // Histograms that do not count the node's own samples leave its left share to
      // the counts: every piece is counted first.
      if (!counts_match_samples_)
        parallel::for_each_if(split.parallel, split.pieces.size(), [&](std::size_t k) { count_piece(split, k, in); });
      if (!splits_by_side) {
        std::vector<std::size_t> places(split.nodes.size());
        std::iota(places.begin(), places.end(), std::size_t{0});
        queue_nodes(split, places.data(), places.size());
      }
      // The by-side sums (chains as long as their nodes), then the partition's tasks.
      std::vector<std::array<double, 4>> side_results(by_side.size());
      std::size_t split_samples = 0;
      for (const std::size_t id : split.nodes) split_samples += records_[id].size();
      const std::size_t workers =
          split.sides || split.queue.empty() ? 0 : split.parallel ? std::min(threads, split.queue.size()) : 1;
      const std::size_t tasks = by_side.size() + split.pieces.size();
      const bool parallel_tasks =
          tasks > 1 && parallel_for(kPartitionWork * split_samples + kSideSumWork * by_side_samples);
      for_each_in_order(parallel_tasks, by_side.size() + workers, [&](std::size_t task) {
        if (task < by_side.size()) {
          const std::size_t id = by_side[task];
          side_results[task] = sided(id) ? split.side_results[place_of[id]] : sum_sides(records_[id], in);
          return;
        }
        run_queued(split, in, out);
      });
      if (!splits_by_side) finish_partition(split, next);
      for (std::size_t k = 0; k < by_side.size(); ++k) {
        const std::size_t id = by_side[k];
        add_children(id, left_count(records_[id]), next);
        const Record& r = records_[id];
        records_[r.left].shares_parent_rows = true;
        records_[r.right].shares_parent_rows = true;
        set_sums(r.left, side_results[k][0], side_results[k][1]);
        set_sums(r.right, side_results[k][2], side_results[k][3]);
      }
    } else {
      finish_partition(split, next);
    }
    std::swap(ws_.gradients, ws_.next_gradients);
    if (!unit_hessians_) std::swap(ws_.hessians, ws_.next_hessians);
    // A split node's histograms went to its larger child; a leaf's are done with.
    // The level's gathered bins are written over by the next level's.
    for (const std::size_t id : level) {
      records_[id].gathered_bins = nullptr;
      if (!records_[id].split) release(records_[id]);
    }
    return next;
  }

  // Histogram lists go back to the workspace and are reused by later nodes and
  // trees, so their cells are not allocated (and first touched) again and again.
  std::vector<FeatureHistogram> fresh_histograms(std::size_t p) {
    if (ws_.spare_histograms.empty()) return std::vector<FeatureHistogram>(p);
    std::vector<FeatureHistogram> out = std::move(ws_.spare_histograms.back());
    ws_.spare_histograms.pop_back();
    out.resize(p);
    return out;
  }
  void release(std::vector<FeatureHistogram>& histograms) {
    if (!histograms.empty()) ws_.spare_histograms.push_back(std::move(histograms));
    histograms.clear();
  }
  // Packed lists for `p` features of at most `stride` bins each.
  PackedHistograms fresh_packed(std::size_t p, std::size_t stride) {
    PackedHistograms out;
    if (!ws_.spare_packed.empty()) {
      out = std::move(ws_.spare_packed.back());
      ws_.spare_packed.pop_back();
    }
    out.stride = stride;
    if (out.bins.size() < p * stride) out.bins.resize(p * stride);
    out.sizes.resize(p);
    return out;
  }
  void release(Record& r) {
    release(r.histograms);
    if (r.packed) ws_.spare_packed.push_back(std::move(r.packed_histograms));
    r.packed = false;
    r.packed_histograms = {};
  }

  void add_children(std::size_t id, std::size_t n_left, std::vector<std::size_t>& next) {
    const std::size_t begin = records_[id].begin;
    const std::size_t end = records_[id].end;
    const std::size_t left_id = records_.size();
    const std::size_t right_id = left_id + 1;
    const std::array<HistogramSource, 2> sources = child_sources(records_[id], n_left);
    Record left;
    left.begin = begin;
    left.end = begin + n_left;
    left.depth = records_[id].depth + 1;
    left.source = sources[0];
    Record right;
    right.begin = left.end;
    right.end = end;
    right.depth = left.depth;
    right.source = sources[1];
    if (sources[0] != HistogramSource::None) {
      Record& large = sources[0] == HistogramSource::Subtract ? left : right;
      left.sibling = right_id;
      right.sibling = left_id;
      large.histograms = std::move(records_[id].histograms);
      large.packed = records_[id].packed;
      large.packed_histograms = std::move(records_[id].packed_histograms);
      records_[id].packed = false;
    }
    release(records_[id]);
    records_[id].left = left_id;
    records_[id].right = right_id;
    records_.push_back(std::move(left));
    records_.push_back(std::move(right));
    next.push_back(left_id);
    next.push_back(right_id);
  }

  // Depth-first, a split before its subtrees and the left subtree before the right.
  std::size_t lay_out(HistTree& tree) const {
    struct Pending {
      std::size_t record;
      std::size_t parent;
      bool is_left;
    };
    const std::size_t root = tree.nodes.size();
    std::vector<Pending> stack{{0, kNoRecord, false}};
    while (!stack.empty()) {
      const Pending item = stack.back();
      stack.pop_back();
      const Record& r = records_[item.record];
      const std::size_t index = tree.nodes.size();
      if (r.split) {
        tree.nodes.emplace_back(HistSplit{r.feature, r.bin, 0, 0});
      } else {
        tree.nodes.emplace_back(HistLeaf{r.value});
      }
      if (item.parent != kNoRecord) {
        auto& split = std::get<HistSplit>(tree.nodes[item.parent]);
        (item.is_left ? split.left : split.right) = index;
      }
      if (r.split) {
        stack.push_back({r.right, index, false});
        stack.push_back({r.left, index, true});
      }
    }
    return root;
  }

  static constexpr std::size_t kGatherChunk = 1u << 14;
  // The positions of a piece of a long node's side marks.
  static constexpr std::size_t kSidePiece = 1u << 14;
  // Partitions that read and write at least this many bytes in a level stream
  // their writes past the caches, which could not keep them for the next level.
  static constexpr std::size_t kStreamFrom = std::size_t{16} << 20;
  static constexpr std::size_t kBinGatherChunk = 1u << 11;
  // Built nodes with at most 1/kSparseRows of the rows gather their bins, in
  // matrices of at least kRowBinsFrom bins whose row-major copy takes at most
  // kRowBinsUpTo bytes. Nodes with more of the rows read most of every column's
  // cache lines either way, and the gather would only add its pass.
  static constexpr std::size_t kSparseRows = 16;
  static constexpr std::size_t kRowBinsFrom = std::size_t{1} << 22;
  static constexpr std::size_t kRowBinsUpTo = std::size_t{1} << 32;
  // Nodes with fewer samples are built packed: their searches walk only the bins
  // that hold something, and packed bins are just those.
  static constexpr std::size_t kPackedBelow = kDenseSearchFrom;

  const BinnedMatrix& binned_;
  std::span<const double> g_;
  std::span<const double> h_;
  const HistTreeSettings& settings_;
  boost_internal::HistGrowWorkspace& ws_;
  bool unit_hessians_ = true;
  // The rows' signed probabilities when the growth moves them in place of the
  // gradients and hessians (see values_by_number); the gathered buffers then hold them,
  // and the hessian buffers nothing.
  const double* signed_ = nullptr;
  // The partitions use scatter_streamed.
  bool streams_ = false;
  // The histograms' counts are this tree's own (not a caller's), so they may
  // size the partitions.
  bool counts_match_samples_ = true;
  // Rows the root's build does beside it (grow_level's first call), else null.
  const boost_internal::PendingRows* pending_ = nullptr;
  // The distance between two features' bins in the level's gathered bins.
  std::size_t gathered_stride_ = 0;
  // The sample list is 0, 1, 2, ..., n - 1.
  bool in_order_ = false;
  // A split into two leaves may leave its samples where they are (no caller
  // needs each leaf's own list of them).
  bool pairs_leaves_ = false;
  // The bins of all features: the cells of a node's histograms.
  std::size_t bins_per_node_ = 0;
  // The most bins of a feature.
  std::size_t max_bins_ = 0;
  std::vector<Record> records_;
};

}  // namespace

FeatureHistogram build_histogram(std::span<const std::uint8_t> bins, std::span<const double> gradients,
                                 std::span<const double> hessians, std::span<const std::size_t> samples,
                                 std::uint8_t n_bins) {
  std::vector<double> g(samples.size());
  std::vector<double> h(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    g[i] = gradients[samples[i]];
    h[i] = hessians[samples[i]];
  }
  FeatureHistogram out;
  const std::uint8_t* column = bins.data();
  fill_histograms<Pair, 1, false>(&column, &n_bins, samples.data(), g.data(), h.data(), samples.size(), &out);
  return out;
}

namespace boost_internal {

std::size_t grow_hist_tree(const BinnedMatrix& binned, std::span<const double> gradients,
                           std::span<const double> hessians, std::span<const std::size_t> samples,
                           const HistTreeSettings& settings, std::uint64_t depth, HistTree& tree,
                           std::vector<FeatureHistogram>* parent_histograms, HistGrowWorkspace& workspace,
                           std::vector<HistLeafRows>* leaves, const PendingRows* pending) {
  // Every sample number fits 32 bits unless the matrix has more rows.
  if (binned.n_rows <= std::size_t{1} << 32) {
    LevelGrower<std::uint32_t> grower(binned, gradients, hessians, settings, workspace);
    return grower.grow(samples, depth, tree, parent_histograms, leaves, pending);
  }
  LevelGrower<std::size_t> grower(binned, gradients, hessians, settings, workspace);
  return grower.grow(samples, depth, tree, parent_histograms, leaves, pending);
}

}  // namespace boost_internal

std::size_t grow_hist_tree(const BinnedMatrix& binned, std::span<const double> gradients,
                           std::span<const double> hessians, std::span<const std::size_t> samples,
                           const HistTreeSettings& settings, std::uint64_t depth, HistTree& tree,
                           std::vector<FeatureHistogram>* parent_histograms) {
  boost_internal::HistGrowWorkspace workspace;
  workspace.many_growths = false;
  return boost_internal::grow_hist_tree(binned, gradients, hessians, samples, settings, depth, tree,
                                        parent_histograms, workspace, nullptr);
}

}  // namespace rudivir::ml
