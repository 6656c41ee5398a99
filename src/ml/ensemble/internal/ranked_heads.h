// The first levels of a ranked tree for a group of rows at once: each row's
// turns at the top nodes are compared side by side, a lane per row, and the
// turns pick the place the row walks on from (see FlatForest::RankedHead).
#pragma once

#include <cstddef>
#include <cstdint>

namespace rudivir::ml::ensemble_internal {

// Rows in a group, and levels and ways down of a head.
inline constexpr std::size_t kHeadLanes = 8;
inline constexpr unsigned kHeadLevels = 3;
inline constexpr std::size_t kHeadWays = std::size_t{1} << kHeadLevels;

// For each lane l of a group, the place of `places` that lane reaches through
// the head nodes `keys` (breadth first, kHeadWays - 1 of them): at a node of
// key k a lane turns left when its code at the column offset k & column_bits
// is below k, the code of lane l at offset c being group[c + l].
using HeadPlaces = void (*)(const std::uint32_t* keys, const std::uint32_t* places, std::uint32_t column_bits,
                            const std::uint32_t* group, std::uint32_t* out);
// This processor's kernel, and the plain one of a processor without AVX2, for
// tests to hold to the same places.
HeadPlaces head_places();
HeadPlaces plain_head_places();

}  // namespace rudivir::ml::ensemble_internal
