// Row kernels of the Ward merge loop. Clusters sit in slots; each slot carries
// the cluster's order key (its identifier, -1 for an empty slot), so a scan may
// visit slots in any order and still break ties as a scan in identifier order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace rudivir::ml::cluster_internal {

inline constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
// The nearest later cluster of a slot whose nearest merged away, until it looks again.
inline constexpr std::int64_t kUnsettled = -2;

struct Nearest {
  double distance;
  std::size_t slot;
};

// The merge loop keeps the smallest nearest-later distance of each block of
// this many slots (from slot 0), so a slot that looks again has only its own
// block to scan before the closest pair is known again.
inline constexpr std::size_t kBlockSlots = 64;

// Over the slots x < count whose key exceeds `after`: the smallest row[x] below
// +inf, ties going to the smallest key (so NaN never counts); {+inf, kNoSlot}
// when no value is below +inf.
Nearest first_nearest(const double* row, const std::int64_t* keys, std::size_t count, std::int64_t after);

// The merge of a and b into slot a over slots [first, first + count), whose
// sizes (0 when empty) and distances to a and b are sizes[x], row_a[x] and
// row_b[x] (all arrays from slot 0; the merged cluster's key is the largest).
// A slot whose later_dist is NaN takes no part (an empty one, and slot a
// itself); later_slot is -1 for no nearest. For each x:
// - Lance-Williams for Ward: row_a[x] becomes sqrt(max(0, ((na + nx) a^2 +
//   (nb + nx) b^2 - nx w_ab^2) / (na + nb + nx))) and also rows[x][a], the
//   entry of slot x's row for slot a. rows[x] is slot x's row, or for an empty
//   slot (slot b among them by now), whose row is never read again, a spare row
//   of at least a + 1 entries that nothing reads: the empty rows' cache lines
//   are not fetched and dirtied for nothing;
// - a nearest later cluster a or b gives way to the merged cluster when that
//   is strictly closer (it is then closer than everything the slot had), and
//   otherwise leaves the slot unsettled: later_slot becomes kUnsettled and
//   later_dist stays, a lower bound of the slot's nearest distance (an
//   unsettled slot is settled the same way by a later merge). Otherwise the
//   merged cluster becomes the nearest when strictly closer.
// `first` is a multiple of kBlockSlots; block_smallest[k] receives
// smallest_value over the updated later_dist of the k-th block of these slots,
// the unsettled ones' bounds included.
void merge_into_row(double* row_a, const double* row_b, const double* sizes, std::size_t first, std::size_t count,
                    std::size_t a, std::size_t b, double na, double nb, double w_ab, double* const* rows,
                    double* later_dist, std::int64_t* later_slot, double* block_smallest);

// The smallest of values[x < count] (NaN never counts; +inf when none is smaller).
double smallest_value(const double* values, std::size_t count);

// first_nearest over values[x < count] with every key counting (an empty slot
// holds NaN there), from block_smallest[k], the smallest_value of the k-th block
// of kBlockSlots slots: the smallest value below +inf, then the smallest key
// among the slots of the blocks that hold it; {+inf, kNoSlot} when no value is
// below +inf. The distance is the chosen slot's own value.
Nearest closest_in_blocks(const double* block_smallest, const double* values, const std::int64_t* keys,
                          std::size_t count);

}  // namespace rudivir::ml::cluster_internal
