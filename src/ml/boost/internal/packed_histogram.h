// The histograms of a node with fewer samples than bins, packed: per feature only
// the bins that can hold anything other than zero sums (those with a sample, and
// after a subtraction those its parent had), ascending. A bin left out holds
// exactly what a full histogram's empty cell holds: +0 sums and count 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

}  // namespace rudivir::ml::boost_internal
