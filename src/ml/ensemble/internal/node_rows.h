// Kernels over one node's rows of a tree kept column by column in node order
// (every node's rows are one contiguous range of each column): which rows go
// left of a threshold, the stable split of a column by that choice, and the
// class counts left of drawn thresholds. They move bits and count whole rows,
// so their results do not depend on the vector width they run at.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rudivir::ml::ensemble_internal {

// Nodes of up to kSmallNode rows are handled at one fixed shape, four blocks of
// four rows, without loops whose length follows the node. Their kernels read
// up to kSmallNode entries from a node's first row on, so every array they
// see has kRowPadding readable entries past its end; the split writes back the
// entries past the node unchanged.
inline constexpr std::size_t kSmallNode = 16;
inline constexpr std::size_t kRowPadding = kSmallNode;

// The bytes of left_masks for `count` rows.
inline constexpr std::size_t mask_bytes(std::size_t count) { return (count + 3) / 4; }

// Marks the rows whose value is at or below `threshold` (NaN is not), four rows
// a byte: bit j of masks[b] stands for row 4b + j. Returns how many there are.
std::size_t left_masks(const double* values, std::size_t count, double threshold, unsigned char* masks);

// Reorders the 8-byte entries values[0, count) so the marked rows come first,
// then the others, both in their order. `lefts` is the count of marked rows;
// `spill` has room for count + 3 entries and holds garbage afterwards.
void split_by_masks(void* values, std::size_t count, const unsigned char* masks, std::size_t lefts, void* spill);

// split_by_masks of a column of doubles that also gives the smallest and
// largest number (NaN left out) on each side: sides = {left low, left high,
// right low, right high}, as a scan of the side would give them except that a
// zero end may have the other sign; a side without a number has low > high.
void split_with_ranges(double* values, std::size_t count, const unsigned char* masks, std::size_t lefts,
                       double* spill, double* sides);

// For each of `width` columns: the rows whose value is at or below its
// threshold (into lefts[d]) and those among them whose label is `label` (into
// of_label[d]).
void count_lefts(const double* const* columns, const double* thresholds, std::size_t width,
                 const std::size_t* labels, std::size_t label, std::size_t count, std::size_t* lefts,
                 std::size_t* of_label);

// The smallest and largest number (NaN left out) of each of `m` columns over
// count <= kSmallNode rows, column f at first + f * stride, as a scan that keeps
// the first of equal values gives them; lo[f] > hi[f] when there is none.
void small_ranges(const double* first, std::size_t stride, std::size_t m, std::size_t count, double* lo, double* hi);

// Bit i set for each row i < count <= kSmallNode whose value is at or below
// `threshold`.
unsigned small_left_bits(const double* values, std::size_t count, double threshold);

// The classes of a node of count <= kSmallNode rows: bit i of rows_of[c] set
// when row i < kSmallNode (rows past the node too) has class c < k, and
// counts[c] the node's rows of class c.
void small_class_rows(const std::size_t* labels, std::size_t count, std::size_t k, unsigned* rows_of, double* counts);

// For each of `width` columns over count <= kSmallNode rows: the rows at or
// below its threshold (lefts[d]) and those of each class c >= 1 among them
// (class_lefts[c * stride + d]).
void small_class_lefts(const double* const* columns, const double* thresholds, std::size_t width, std::size_t count,
                       const unsigned* rows_of, std::size_t k, std::size_t stride, double* lefts,
                       double* class_lefts);

// The stable split of each of the `n_arrays` arrays of 8-byte entries, arrays[a]
// + [0, count), by the bits of small_left_bits.
void split_small(void* const* arrays, std::size_t n_arrays, std::size_t count, unsigned bits);

// The kernels above as this processor runs them, and in the plain form a
// processor without AVX2 runs, so tests can hold both to the same results.
struct NodeKernels {
  std::size_t (*left_masks)(const double*, std::size_t, double, unsigned char*);
  void (*split_by_masks)(void*, std::size_t, const unsigned char*, std::size_t, void*);
  void (*split_with_ranges)(double*, std::size_t, const unsigned char*, std::size_t, double*, double*);
  void (*count_lefts)(const double* const*, const double*, std::size_t, const std::size_t*, std::size_t, std::size_t,
                      std::size_t*, std::size_t*);
  void (*small_ranges)(const double*, std::size_t, std::size_t, std::size_t, double*, double*);
  unsigned (*small_left_bits)(const double*, std::size_t, double);
  void (*small_class_rows)(const std::size_t*, std::size_t, std::size_t, unsigned*, double*);
  void (*small_class_lefts)(const double* const*, const double*, std::size_t, std::size_t, const unsigned*,
                            std::size_t, std::size_t, double*, double*);
  void (*split_small)(void* const*, std::size_t, std::size_t, unsigned);
};
const NodeKernels& node_kernels();
const NodeKernels& plain_node_kernels();

}  // namespace rudivir::ml::ensemble_internal
