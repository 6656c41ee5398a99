// The sort under the binning of long columns, shared with its tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rudivir::ml::boost_internal {

// Sorts keys[0, n) ascending with most-significant-digit passes, each over the
// digit just below the bits all keys of its range share. The result ends in
// `keys`, or in `scratch` when `result_in_scratch`; the other array (n entries)
// is overwritten.
void sort_keys(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n, bool result_in_scratch = false);

}  // namespace rudivir::ml::boost_internal
