#include "ml/boost/internal/packed_histogram.h"

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "ml/boost/internal/compensated_cell.h"

namespace rudivir::ml::boost_internal {

namespace {

// A packed bin is its two sums, then eight bytes: its count, its bin and padding.
static_assert(offsetof(PackedBin, hess_sum) == sizeof(double) && offsetof(HistBin, hess_sum) == sizeof(double));
static_assert(offsetof(PackedBin, count) == 2 * sizeof(double) && offsetof(PackedBin, bin) == 20 &&
              sizeof(PackedBin) == 3 * sizeof(double) && std::endian::native == std::endian::little);

// The eight bytes after a packed bin's sums.
void set_tail(PackedBin& bin, std::uint64_t tail) {
  std::memcpy(reinterpret_cast<unsigned char*>(&bin) + offsetof(PackedBin, count), &tail, sizeof tail);
}
std::uint64_t tail_of(const PackedBin& bin) {
  std::uint64_t tail;
  std::memcpy(&tail, reinterpret_cast<const unsigned char*>(&bin) + offsetof(PackedBin, count), sizeof tail);
  return tail;
}

// A bin's sums and count with their compensation beside them: one address for all.
struct alignas(16) ScratchCell {
  HistBin cell;
  Pair compensation;
};

// The cells of a packed fill for up to kMaxPackedGroup features: all zero between
// fills (a fill clears the cells it used), so a fill touches only its samples' bins.
struct PackScratch {
  ScratchCell cells[kMaxPackedGroup][256];
};

// Out of line, and called once per group of features: a thread-local variable's
// address costs a call in the shared library, which a loop must not make.
[[gnu::noinline]] PackScratch& pack_scratch() {
  thread_local PackScratch scratch;
  return scratch;
}

// The cells summed as a full histogram's are (in list order, compensated, from +0,
// a unit hessian's sum being the count) in a scratch, then the bins with a sample
// copied out in ascending order and their cells cleared.
template <typename V, std::size_t K, bool kInOrder, typename Index>
void fill_packed(PackScratch& scratch, const std::uint8_t* const* columns, const Index* order,
                 const double* gradients, const double* hessians, std::size_t count, PackedBin* const* out,
                 std::uint16_t* sizes) {
  constexpr bool kUnitHessians = std::is_same_v<V, double>;
  std::uint64_t occupied[K][4] = {};
  const std::uint8_t* column[K];
  for (std::size_t k = 0; k < K; ++k) column[k] = columns[k];
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t s = kInOrder ? i : order[i];
    const V x = sample_step<V>(gradients, hessians, i);
    for (std::size_t k = 0; k < K; ++k) {
      const std::uint8_t b = column[k][s];
      ScratchCell& c = scratch.cells[k][b];
      add_to_cell(c.cell, &c.compensation, x);
      occupied[k][b >> 6] |= std::uint64_t{1} << (b & 63);
    }
  }
  for (std::size_t k = 0; k < K; ++k) {
    PackedBin* o = out[k];
    std::size_t m = 0;
    for (std::size_t w = 0; w < 4; ++w) {
      ScratchCell* word = scratch.cells[k] + w * 64;
      for (std::uint64_t bits = occupied[k][w]; bits != 0; bits &= bits - 1) {
        const auto at = static_cast<unsigned>(std::countr_zero(bits));
        ScratchCell& c = word[at];
        // A sum of ones is its count.
        const std::uint32_t n = c.cell.count;
        const Pair sums = {c.cell.grad_sum, kUnitHessians ? static_cast<double>(n) : c.cell.hess_sum};
        // The count and the bin in one store, the sums in another.
        const std::uint64_t tail = n | (std::uint64_t{w * 64 + at} << 32);
        std::memcpy(&o[m].grad_sum, &sums, sizeof sums);
        set_tail(o[m], tail);
        ++m;
        c.cell = HistBin{};
        c.compensation = Pair{0.0, 0.0};
      }
    }
    sizes[k] = static_cast<std::uint16_t>(m);
  }
}

}  // namespace

template <typename Index>
void fill_packed_group(const BinnedMatrix& binned, std::size_t first, std::size_t width, const Index* order,
                       const double* gradients, const double* hessians, std::size_t count, PackedHistograms& out) {
  const std::uint8_t* columns[kMaxPackedGroup];
  PackedBin* bins[kMaxPackedGroup];
  for (std::size_t k = 0; k < width; ++k) {
    columns[k] = binned.columns[first + k].data();
    bins[k] = out.of(first + k);
  }
  std::uint16_t* sizes = out.sizes.data() + first;
  PackScratch& scratch = pack_scratch();
  const auto run = [&]<bool kInOrder>() {
    if (hessians != nullptr) {
      for (std::size_t k = 0; k < width; k += 2) {
        if (k + 1 < width) {
          fill_packed<Pair, 2, kInOrder>(scratch, columns + k, order, gradients, hessians, count, bins + k, sizes + k);
        } else {
          fill_packed<Pair, 1, kInOrder>(scratch, columns + k, order, gradients, hessians, count, bins + k, sizes + k);
        }
      }
      return;
    }
    switch (width) {
      case 1: fill_packed<double, 1, kInOrder>(scratch, columns, order, gradients, nullptr, count, bins, sizes); break;
      case 2: fill_packed<double, 2, kInOrder>(scratch, columns, order, gradients, nullptr, count, bins, sizes); break;
      case 3: fill_packed<double, 3, kInOrder>(scratch, columns, order, gradients, nullptr, count, bins, sizes); break;
      default: fill_packed<double, 4, kInOrder>(scratch, columns, order, gradients, nullptr, count, bins, sizes); break;
    }
  };
  if (order == nullptr) {
    run.template operator()<true>();
  } else {
    run.template operator()<false>();
  }
}

template void fill_packed_group<std::uint32_t>(const BinnedMatrix&, std::size_t, std::size_t, const std::uint32_t*,
                                               const double*, const double*, std::size_t, PackedHistograms&);
template void fill_packed_group<std::size_t>(const BinnedMatrix&, std::size_t, std::size_t, const std::size_t*,
                                             const double*, const double*, std::size_t, PackedHistograms&);

namespace {

// A bin whose sums are +0 or -0 and whose count is 0 adds nothing to any sum. One
// two-lane comparison, not a branch: both zeros compare equal to 0, NaN does not.
bool adds_something(__m128d sums, std::uint32_t count) {
  return (static_cast<unsigned>(_mm_movemask_pd(_mm_cmpneq_pd(sums, _mm_setzero_pd()))) | count) != 0;
}

// A bin's gradient and hessian sums, which lie side by side at its start.
__m128d sums_of(const void* bin) { return _mm_loadu_pd(static_cast<const double*>(bin)); }

}  // namespace

void subtract_packed(PackedBin* large, std::size_t n_large, const PackedBin* small, std::size_t n_small) {
  // Where each bin of `large` sits: independent stores and loads, no branch.
  std::uint8_t at[256];
  for (std::size_t q = 0; q < n_large; ++q) at[large[q].bin] = static_cast<std::uint8_t>(q);
  for (std::size_t j = 0; j < n_small; ++j) {
    PackedBin& e = large[at[small[j].bin]];
    e.grad_sum -= small[j].grad_sum;
    e.hess_sum -= small[j].hess_sum;
    e.count -= small[j].count;
  }
}

namespace {

// The bins of [bins, bins + n) (with kCompact, those that add something, moved
// to the front) and their running sums; returns the number of bins kept.
template <bool kCompact, typename Bin>
std::uint16_t running_sums_of(Bin* bins, std::size_t n, double* left_sums, std::uint64_t* left_counts) {
  // Sums from +0 never become -0, so a bin that adds nothing leaves them as
  // they are; its entry is written over by the next bin kept.
  Pair sums = {0.0, 0.0};
  std::uint64_t count = 0;
  std::memcpy(left_sums, &sums, sizeof sums);
  left_counts[0] = 0;
  std::size_t m = 0;
  for (std::size_t q = 0; q < n; ++q) {
    const __m128d v = sums_of(bins + q);
    const std::uint64_t tail = tail_of(bins[q]);
    if constexpr (kCompact) {
      // A bin moves as its sums and its last eight bytes.
      _mm_storeu_pd(&bins[m].grad_sum, v);
      set_tail(bins[m], tail);
    }
    Pair add;
    std::memcpy(&add, &v, sizeof add);
    sums += add;
    count += static_cast<std::uint32_t>(tail);
    std::memcpy(left_sums + 2 * (m + 1), &sums, sizeof sums);
    left_counts[m + 1] = count;
    m += kCompact ? (adds_something(v, static_cast<std::uint32_t>(tail)) ? 1 : 0) : 1;
  }
  return static_cast<std::uint16_t>(m);
}

}  // namespace

std::uint16_t compact_packed(PackedBin* bins, std::size_t n) {
  std::size_t m = 0;
  for (std::size_t q = 0; q < n; ++q) {
    const __m128d sums = sums_of(bins + q);
    const std::uint64_t tail = tail_of(bins[q]);
    _mm_storeu_pd(&bins[m].grad_sum, sums);
    set_tail(bins[m], tail);
    m += adds_something(sums, static_cast<std::uint32_t>(tail)) ? 1 : 0;
  }
  return static_cast<std::uint16_t>(m);
}

std::uint16_t compact_packed(PackedBin* bins, std::size_t n, double* left_sums, std::uint64_t* left_counts) {
  return running_sums_of<true>(bins, n, left_sums, left_counts);
}

void running_sums(const PackedBin* bins, std::size_t n, double* left_sums, std::uint64_t* left_counts) {
  running_sums_of<false>(bins, n, left_sums, left_counts);
}

std::uint16_t pack_cells(const HistBin* cells, std::size_t n_bins, PackedBin* out) {
  std::size_t m = 0;
  for (std::size_t b = 0; b < n_bins; ++b) {
    const __m128d sums = sums_of(cells + b);
    const std::uint32_t count = cells[b].count;
    _mm_storeu_pd(&out[m].grad_sum, sums);
    set_tail(out[m], count | (std::uint64_t{b} << 32));
    m += adds_something(sums, count) ? 1 : 0;
  }
  return static_cast<std::uint16_t>(m);
}

void subtract_packed(HistBin* large, const PackedBin* small, std::size_t n_small) {
  for (std::size_t j = 0; j < n_small; ++j) {
    HistBin& cell = large[small[j].bin];
    cell.grad_sum -= small[j].grad_sum;
    cell.hess_sum -= small[j].hess_sum;
    cell.count -= small[j].count;
  }
}

}  // namespace rudivir::ml::boost_internal
