// The histograms of a node with fewer samples than bins, packed: per feature only
// the bins with a sample or a sum other than +0 or -0, ascending. A bin left out
// adds nothing to any sum or count, as a full histogram's empty cell (+0 sums,
// count 0) does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ml/boost/histogram.h"

namespace rudivir::ml::boost_internal {

struct PackedBin {
  double grad_sum;
  double hess_sum;
  std::uint32_t count;
  std::uint8_t bin;
};

struct PackedHistograms {
  // Feature f's bins are [f * stride, f * stride + sizes[f]). Only grows, so a
  // reused list writes over its old bins without clearing them first.
  std::vector<PackedBin> bins;
  std::vector<std::uint16_t> sizes;
  std::size_t stride = 0;

  const PackedBin* of(std::size_t f) const { return bins.data() + f * stride; }
  PackedBin* of(std::size_t f) { return bins.data() + f * stride; }
};

// The most features one packed fill serves.
inline constexpr std::size_t kMaxPackedGroup = 4;

// The histograms of features [first, first + width) (width at most
// kMaxPackedGroup) over positions [0, count) of a node's sample order, into
// `out`, whose stride holds them: each cell the compensated (Kahan) sum of its
// samples in list order, from +0, bit for bit a full histogram's cell. `order`
// null: the samples are 0, 1, 2, ..., read in place. `gradients` and `hessians`
// are gathered in the order; `hessians` null: every hessian is 1.
template <typename Index>
void fill_packed_group(const BinnedMatrix& binned, std::size_t first, std::size_t width, const Index* order,
                       const double* gradients, const double* hessians, std::size_t count, PackedHistograms& out);

// large -= small, bin by bin, for packed histograms of one feature: every bin of
// `small` has a sample and so is among those of `large` (a child's samples are its
// parent's), and a bin `small` leaves out would subtract +0, which changes
// nothing. The bins of `large` left with nothing stay until compact_packed takes
// them out.
void subtract_packed(PackedBin* large, std::size_t n_large, const PackedBin* small, std::size_t n_small);

// Takes the bins that add nothing (sums of +0 or -0, count 0) out of [bins, bins +
// n), keeping the order of the others; returns their number.
std::uint16_t compact_packed(PackedBin* bins, std::size_t n);

// The running sums of the n bins: left_sums[2q] and left_sums[2q + 1] the gradient
// and the hessian sum (from +0, in bin order) of the first q bins, left_counts[q]
// their count, for q in [0, n].
void running_sums(const PackedBin* bins, std::size_t n, double* left_sums, std::uint64_t* left_counts);

// compact_packed, with the running sums of the bins it keeps made on the way.
std::uint16_t compact_packed(PackedBin* bins, std::size_t n, double* left_sums, std::uint64_t* left_counts);

// large -= small for a full histogram and a packed one.
void subtract_packed(HistBin* large, const PackedBin* small, std::size_t n_small);

// The packed form of a full histogram of `n_bins` cells: its cells with a sample
// or a sum other than +0 or -0, ascending; returns their number.
std::uint16_t pack_cells(const HistBin* cells, std::size_t n_bins, PackedBin* out);

}  // namespace rudivir::ml::boost_internal
