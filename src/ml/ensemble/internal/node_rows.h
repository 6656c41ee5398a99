// Kernels over one node's rows of a tree kept column by column in node order
// (every node's rows are one contiguous range of each column): which rows go
// left of a threshold, the stable split of a column by that choice, and the
// class counts left of drawn thresholds. They move bits and count whole rows,
// so their results do not depend on the vector width they run at.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rudivir::ml::ensemble_internal {

// The bytes of left_masks for `count` rows.
inline constexpr std::size_t mask_bytes(std::size_t count) { return (count + 3) / 4; }

// Marks the rows whose value is at or below `threshold` (NaN is not), four rows
// a byte: bit j of masks[b] stands for row 4b + j. Returns how many there are.
std::size_t left_masks(const double* values, std::size_t count, double threshold, unsigned char* masks);

// Reorders the 8-byte entries values[0, count) so the marked rows come first,
// then the others, both in their order. `lefts` is the count of marked rows;
// `spill` has room for count + 3 entries and holds garbage afterwards.
void split_by_masks(void* values, std::size_t count, const unsigned char* masks, std::size_t lefts, void* spill);

// For each of `width` columns: the rows whose value is at or below its
// threshold (into lefts[d]) and those among them whose label is `label` (into
// of_label[d]).
void count_lefts(const double* const* columns, const double* thresholds, std::size_t width,
                 const std::size_t* labels, std::size_t label, std::size_t count, std::size_t* lefts,
                 std::size_t* of_label);

}  // namespace rudivir::ml::ensemble_internal
