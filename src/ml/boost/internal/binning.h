// The binning's parts that its tests reach: the sort under the binning of long
// columns, and the binning a given number of columns at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ml/boost/histogram.h"

namespace rudivir::ml::boost_internal {

// Sorts keys[0, n) ascending with most-significant-digit passes, each over the
// digit just below the bits all keys of its range share. The result ends in
// `keys`, or in `scratch` when `result_in_scratch`; the other array (n entries)
// is overwritten.
void sort_keys(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n, bool result_in_scratch = false);
// sort_keys for keys known to lie in [least, greatest] (least <= greatest), which
// its first pass takes for their bounds instead of reading them off the keys.
void sort_keys_within(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n, std::uint64_t least,
                      std::uint64_t greatest, bool result_in_scratch = false);

// bin_features, taking long columns through the passes at most `group_columns`
// (at least 1) at a time; the bins do not depend on the group.
BinnedMatrix bin_features_in_groups(MatrixView x, std::uint8_t max_bins, bool uniform_bins,
                                    std::size_t group_columns);

}  // namespace rudivir::ml::boost_internal
