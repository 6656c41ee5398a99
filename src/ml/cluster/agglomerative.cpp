#include "ml/cluster/agglomerative.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "ml/cluster/internal/distance.h"
#include "ml/cluster/internal/pairwise.h"
#include "ml/cluster/internal/symmetric_distances.h"
#include "ml/cluster/internal/ward_rows.h"
#include "ml/cluster/kmeans.h"
#include "ml/core/checks.h"
#include "ml/core/team.h"
#include "ml/core/uninitialized_allocator.h"

namespace rudivir::ml {
namespace {

using cluster_internal::first_nearest;
using cluster_internal::kBlockSlots;
using cluster_internal::kNoSlot;
using cluster_internal::kUnsettled;
using cluster_internal::Nearest;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kEmpty = -1;           // the key of a slot whose cluster merged away
constexpr std::size_t kCompactFrom = 64;      // fewer slots are never compacted
// Rows at least this long are updated by a team of this many threads; each
// merge is then some microseconds of work. (Shorter rows would not gain: a
// round's hand-over, a cache line each way between cores, costs about what a
// share of a shorter row does.)
constexpr std::size_t kTeamSlots = 2048;
constexpr std::size_t kMergeTeam = 8;
// The slots whose empty ones share a spare row on the calling thread.
constexpr std::size_t kSpareSlots = 512;
static_assert(kSpareSlots % kBlockSlots == 0);
// Below this many multiply-adds (pairs times features) the distances are
// measured on the calling thread, where the hand-over to the pool would cost
// more than it saves. From well below this size the matrix outgrows a core's
// own cache, so the merge loop that follows reads it from the shared cache
// wherever it was written.
constexpr std::size_t kCallerSetupWork = std::size_t{1} << 22;
// A matrix of at most this many bytes whose merge loop stays on the calling
// thread is mirrored below the diagonal by that thread while the pool measures
// the tiles, so the loop finds it in its own caches; a larger one would not stay
// there (and the copy on one thread would outlast the pool's work).
constexpr std::size_t kCallerMirrorBytes = std::size_t{16} << 20;

// The distance between rows of `slots` entries: a whole number of cache lines,
// and an odd one. The merge pass writes one entry of every row (the merged
// column); with rows a multiple of a large power of two apart (512 or 1024
// slots, say) those writes would all fall in the same few sets of the caches
// and evict each other, while an odd number of lines spreads any run of rows
// over every set.
std::size_t row_stride(std::size_t slots) {
  constexpr std::size_t kLine = 64 / sizeof(double);
  const std::size_t lines = (slots + kLine - 1) / kLine;
  return (lines % 2 == 0 ? lines + 1 : lines) * kLine;
}

// The clusters of the merge loop, by slot. A merged cluster takes the slot of its
// first part and the second part's slot empties; the distance rows are kept
// symmetric (every read is a row's), and once half the slots are empty the
// occupied ones move together, so rows stay short and dense.
struct alignas(64) WardSlots {
  std::vector<double, UninitializedAllocator<double>> dist;  // slots rows, `stride` apart
  std::size_t slots = 0;
  std::size_t stride = 0;  // row_stride(slots)
  // Where the merge pass writes each slot's entry of the merged column: the
  // slot's row, or for an empty slot a spare row, which nothing reads. The
  // empty slots of each run of `spare_slots` slots share a spare row, the rows
  // a cache line apart: a few lines for a pass on one thread, and one line per
  // block for a team (each member whole blocks), so the members' writes there
  // do not share a line.
  std::vector<double*> rows;
  std::vector<double> spare;  // n entries and a line per block
  std::size_t spare_slots = kSpareSlots;
  std::vector<std::int64_t> keys;  // cluster identifier, kEmpty
  std::vector<double> sizes;       // samples (exact as doubles); 0 when empty
  Matrix centroid;                 // one row per slot
  // The nearest cluster of larger identifier (the first strictly smallest, ties
  // to the smaller identifier), so the closest pair is the first strictly
  // smallest of these with ties to the smaller identifier: the pair a scan over
  // the active list in identifier order finds first. A slot whose nearest
  // merged away is unsettled (kUnsettled) and holds a lower bound instead.
  std::vector<double> later_dist;        // NaN for an empty slot
  std::vector<std::int64_t> later_slot;  // -1 for none
  // The smallest later_dist of each block of kBlockSlots slots.
  std::vector<double> block_smallest;

  double* row(std::size_t s) { return dist.data() + s * stride; }
  void point_rows() {
    rows.resize(slots);
    for (std::size_t s = 0; s < slots; ++s) rows[s] = keys[s] == kEmpty ? spare_row(s) : row(s);
  }
  double* spare_row(std::size_t s) {
    constexpr std::size_t kLine = 64 / sizeof(double);
    return spare.data() + s / spare_slots * kLine;
  }

  void find_block_smallest(std::size_t k) {
    const std::size_t from = k * kBlockSlots;
    block_smallest[k] = cluster_internal::smallest_value(later_dist.data() + from, std::min(kBlockSlots, slots - from));
  }
  void find_blocks_smallest() {
    block_smallest.resize((slots + kBlockSlots - 1) / kBlockSlots);
    for (std::size_t k = 0; k < block_smallest.size(); ++k) find_block_smallest(k);
  }
  Nearest closest() const {
    return cluster_internal::closest_in_blocks(block_smallest.data(), later_dist.data(), keys.data(), slots);
  }

  void find_later(std::size_t s) {
    const Nearest nearest = first_nearest(row(s), keys.data(), slots, keys[s]);
    later_dist[s] = nearest.distance;
    later_slot[s] = nearest.slot == kNoSlot ? -1 : static_cast<std::int64_t>(nearest.slot);
  }

  // Moves the occupied slots to the front in slot order, rows and columns alike,
  // the rows row_stride(occupied) apart. That stride is at most the old one, so
  // row r is written at r times it, never beyond its old place nor into a later
  // row's, and entries within a row only move left: the move is safe in place.
  void compact(std::size_t occupied) {
    std::vector<std::size_t> kept, to(slots, kNoSlot);
    kept.reserve(occupied);
    for (std::size_t s = 0; s < slots; ++s)
      if (keys[s] != kEmpty) {
        to[s] = kept.size();
        kept.push_back(s);
      }
    const std::size_t p = centroid.cols;
    const std::size_t into_stride = row_stride(occupied);
    for (std::size_t r = 0; r < occupied; ++r) {
      const std::size_t s = kept[r];
      const double* from = dist.data() + s * stride;
      double* into = dist.data() + r * into_stride;
      for (std::size_t c = 0; c < occupied; ++c) into[c] = from[kept[c]];
      keys[r] = keys[s];
      sizes[r] = sizes[s];
      later_dist[r] = later_dist[s];
      later_slot[r] = later_slot[s] < 0 ? later_slot[s]
                                        : static_cast<std::int64_t>(to[static_cast<std::size_t>(later_slot[s])]);
      std::copy_n(centroid.data.data() + s * p, p, centroid.data.data() + r * p);
    }
    slots = occupied;
    stride = into_stride;
    keys.resize(occupied);
    point_rows();
    sizes.resize(occupied);
    later_dist.resize(occupied);
    later_slot.resize(occupied);
    centroid.rows = occupied;
    centroid.data.resize(occupied * p);
  }
};

// What a team works on, one round at a time: a merge, or the two steps of a
// slot that looks again for its nearest later cluster. The lead writes it
// before each round, in one cache line, and keeps its own copies of the keys and
// sizes; everything else a round touches is the shares' own (slot a's and b's
// entries are set by the member whose share holds them), so a round moves only
// this line out and each member's results back.
struct alignas(64) TeamOrder {
  enum Kind : std::uint64_t { kMerge, kLook, kSettle };
  Kind kind = kMerge;
  std::size_t a = 0, b = 0;  // merge: the slots; look: a looks; settle: a takes b (kNoSlot: none)
  double na = 0, nb = 0;     // merge: the sizes; settle: na is the distance
  double w_ab = 0;
  std::int64_t key = 0;      // merge: the merged cluster's; look: a's
  std::size_t slots = 0;
};

// A share's findings, in a cache line of its own.
struct Finding {
  double distance = kInf;
  std::int64_t key = std::numeric_limits<std::int64_t>::max();
  std::size_t slot = kNoSlot;
  std::int64_t later = -1;  // the slot's later_slot (best only)
};
struct alignas(64) ShareFindings {
  Finding best;     // the share's first smallest later distance, ties to the smaller key
  Finding nearest;  // look: the share's first nearest later cluster of the looking slot
};

// The smaller distance, ties to the smaller key (the order of the scans they
// stand for: the first strictly smallest, in key order).
const Finding& first_of(const Finding& x, const Finding& y) {
  return y.distance < x.distance || (y.distance == x.distance && y.key < x.key) ? y : x;
}

// The share of member i of a team of `members` over `slots` slots: a whole
// number of blocks.
std::pair<std::size_t, std::size_t> team_share(std::size_t slots, std::size_t i, std::size_t members) {
  const std::size_t blocks = (slots + kBlockSlots - 1) / kBlockSlots;
  return {blocks * i / members * kBlockSlots, std::min(slots, blocks * (i + 1) / members * kBlockSlots)};
}

// The best of slots [begin, end) from their blocks' smallest.
Finding best_of_share(WardSlots& w, std::size_t begin, std::size_t end) {
  if (begin >= end) return {};
  const Nearest found = cluster_internal::closest_in_blocks(w.block_smallest.data() + begin / kBlockSlots,
                                                            w.later_dist.data() + begin, w.keys.data() + begin,
                                                            end - begin);
  if (found.slot == kNoSlot) return {};
  const std::size_t slot = begin + found.slot;
  return {found.distance, w.keys[slot], slot, w.later_slot[slot]};
}

// Member i's part of a round.
void team_share_round(WardSlots& w, const TeamOrder& order, std::size_t i, std::size_t members,
                      ShareFindings& findings) {
  const auto [begin, end] = team_share(order.slots, i, members);
  const auto mine = [&](std::size_t s) { return s >= begin && s < end; };
  switch (order.kind) {
    case TeamOrder::kMerge: {
      const std::size_t a = order.a, b = order.b;
      if (mine(a)) {
        w.sizes[a] = order.na + order.nb;
        w.keys[a] = order.key;
        w.later_dist[a] = kNaN;
        w.later_slot[a] = -1;
      }
      if (mine(b)) {
        w.sizes[b] = 0.0;
        w.keys[b] = kEmpty;
        w.rows[b] = w.spare_row(b);
        w.later_dist[b] = kNaN;
        w.later_slot[b] = -1;
      }
      double* row_a = w.row(a);
      if (begin < end)
        cluster_internal::merge_into_row(row_a, w.row(b), w.sizes.data(), begin, end - begin, a, b, order.na,
                                         order.nb, order.w_ab, w.rows.data(), w.later_dist.data(),
                                         w.later_slot.data(), w.block_smallest.data() + begin / kBlockSlots);
      if (mine(a)) {
        row_a[a] = 0.0;
        w.later_dist[a] = kInf;
      }
      findings.best = best_of_share(w, begin, end);
      break;
    }
    case TeamOrder::kLook: {
      findings.nearest = {};
      if (begin >= end) break;
      const Nearest found = cluster_internal::first_nearest(w.row(order.a) + begin, w.keys.data() + begin,
                                                            end - begin, order.key);
      if (found.slot != kNoSlot) findings.nearest = {found.distance, w.keys[begin + found.slot], begin + found.slot};
      break;
    }
    case TeamOrder::kSettle: {
      const std::size_t s = order.a;
      if (!mine(s)) break;
      w.later_dist[s] = order.na;
      w.later_slot[s] = order.b == kNoSlot ? -1 : static_cast<std::int64_t>(order.b);
      w.find_block_smallest(s / kBlockSlots);
      findings.best = best_of_share(w, begin, end);
      break;
    }
  }
}

}  // namespace

std::expected<FittedAgglomerativeClustering, MlError> AgglomerativeClustering::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(ok.error());
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  if (n_clusters == 0 || n_clusters > n) return std::unexpected(n_clusters_out_of_range(n, n_clusters));
  cluster_internal::check_square_matrices(n, 1);
  WardSlots w;
  w.slots = n;
  w.stride = row_stride(n);
  cluster_internal::check_square_matrices(w.stride, 1);  // covers n x stride
  w.dist.resize(n * w.stride);
  const bool on_caller = n * n / 2 * std::max<std::size_t>(p, 1) < kCallerSetupWork;
  const bool mirrored_on_caller = n < kTeamSlots && n * w.stride * sizeof(double) <= kCallerMirrorBytes;
  // Every later cluster of a sample is a sample of larger index, right of the
  // diagonal: the first nearest comes with the distances.
  std::vector<cluster_internal::RowNearest> nearest(n);
  cluster_internal::symmetric_distances(
      x, cluster_internal::PairValue::kDistance, w.dist.data(), 0.0,
      on_caller            ? cluster_internal::BuiltOn::kCaller
      : mirrored_on_caller ? cluster_internal::BuiltOn::kPoolMirroredOnCaller
                           : cluster_internal::BuiltOn::kPool,
      nearest.data(), w.stride);
  w.keys.resize(n);
  std::iota(w.keys.begin(), w.keys.end(), std::int64_t{0});
  w.sizes.assign(n, 1.0);
  w.centroid = Matrix::copy_of(x);
  w.later_dist.resize(n);
  w.later_slot.resize(n);
  for (std::size_t s = 0; s < n; ++s) {
    const bool none = nearest[s].column == cluster_internal::RowNearest::kNoColumn;
    w.later_dist[s] = nearest[s].value;
    w.later_slot[s] = none ? -1 : static_cast<std::int64_t>(nearest[s].column);
  }
  FittedAgglomerativeClustering out;
  out.n_clusters = n_clusters;
  out.n_samples = n;
  out.merges.reserve(n - n_clusters);
  w.spare.resize(n + (n / kBlockSlots + 1) * (64 / sizeof(double)));
  w.point_rows();
  w.find_blocks_smallest();
  Nearest closest = w.closest();
  std::size_t active = n;
  // The pair merged when every remaining distance is +inf: a scan keeps its
  // first pair, the two smallest identifiers.
  auto first_pair = [&](const std::int64_t* keys, std::size_t& a, std::size_t& b) {
    for (std::size_t s = 0; s < w.slots; ++s) {
      if (keys[s] == kEmpty) continue;
      if (a == kNoSlot || keys[s] < keys[a]) {
        b = a;
        a = s;
      } else if (b == kNoSlot || keys[s] < keys[b]) {
        b = s;
      }
    }
  };
  // Records the merge of slots a and b at `distance`, moves a's centroid and
  // updates the keys and sizes given; the Ward distance of the two centroids.
  auto start_merge = [&](std::size_t a, std::size_t b, double distance, std::int64_t* keys, double* sizes) {
    const double na = sizes[a], nb = sizes[b];
    out.merges.push_back({static_cast<std::uint64_t>(keys[a]), static_cast<std::uint64_t>(keys[b]), distance,
                          static_cast<std::uint64_t>(na + nb)});
    double* ca = w.centroid.data.data() + a * p;
    const double* cb = w.centroid.data.data() + b * p;
    const double w_ab = std::sqrt(2.0 * na * nb / (na + nb)) * cluster_internal::euclidean(ca, cb, p);
    for (std::size_t c = 0; c < p; ++c) ca[c] = (na * ca[c] + nb * cb[c]) / (na + nb);
    sizes[a] = na + nb;
    sizes[b] = 0.0;
    keys[a] = static_cast<std::int64_t>(n + out.merges.size() - 1);
    keys[b] = kEmpty;
    return w_ab;
  };
  auto compact_when_half_empty = [&] {
    if (w.slots < kCompactFrom || 2 * (active - 1) > w.slots) return false;
    w.compact(active - 1);
    w.find_blocks_smallest();
    return true;
  };
  // Long rows are updated by a team that stays while they are long: the
  // members take whole blocks (so a block's smallest has one writer), the same
  // ones from merge to merge until the slots move, and each round hands out one
  // cache line and brings back one per member. A hand-over to the pool for
  // every merge would cost more than a merge's share.
  if (active > n_clusters && w.slots >= kTeamSlots) {
    parallel::with_team(kMergeTeam, [&](parallel::Team& team) {
      if (team.size() == 1) return;
      const std::size_t members = team.size();
      w.spare_slots = kBlockSlots;
      w.point_rows();
      TeamOrder order;
      std::vector<ShareFindings> findings(members);
      auto share = [&](std::size_t i) { team_share_round(w, order, i, members, findings[i]); };
      // The lead's copies of the keys and sizes, which the shares change in
      // the same way, so the lead reads none of the shares' lines.
      std::vector<std::int64_t> keys(w.keys);
      std::vector<double> sizes(w.sizes);
      Finding best;
      auto find_best = [&] {
        best = findings[0].best;
        for (std::size_t i = 1; i < members; ++i) best = first_of(best, findings[i].best);
      };
      auto find_all_bests = [&] {
        for (std::size_t i = 0; i < members; ++i) {
          const auto [begin, end] = team_share(w.slots, i, members);
          findings[i].best = best_of_share(w, begin, end);
        }
        find_best();
      };
      find_all_bests();
      while (active > n_clusters && w.slots >= kTeamSlots) {
        std::size_t a = best.slot, b = a == kNoSlot ? kNoSlot : static_cast<std::size_t>(best.later);
        if (a == kNoSlot) first_pair(keys.data(), a, b);
        const double na = sizes[a], nb = sizes[b];
        const double w_ab = start_merge(a, b, best.distance, keys.data(), sizes.data());
        order = {TeamOrder::kMerge, a, b, na, nb, w_ab, keys[a], w.slots};
        team.run(share);
        if (compact_when_half_empty()) {
          keys.assign(w.keys.begin(), w.keys.end());
          sizes.assign(w.sizes.begin(), w.sizes.end());
          find_all_bests();
        } else {
          find_best();
        }
        // As below: an unsettled slot that comes first looks again, each
        // share over its own slots, and the share that holds it takes the
        // first nearest of all.
        while (best.slot != kNoSlot && best.later == kUnsettled) {
          order = {TeamOrder::kLook, best.slot, 0, 0, 0, 0, keys[best.slot], w.slots};
          team.run(share);
          Finding nearest = findings[0].nearest;
          for (std::size_t i = 1; i < members; ++i) nearest = first_of(nearest, findings[i].nearest);
          order = {TeamOrder::kSettle, best.slot, nearest.slot, nearest.distance, 0, 0, 0, w.slots};
          team.run(share);
          find_best();
        }
        --active;
      }
      closest = {best.distance, best.slot};
      w.spare_slots = kSpareSlots;
      w.point_rows();
    });
  }
  // Shorter rows on the calling thread.
  while (active > n_clusters) {
    std::size_t a = closest.slot, b = a == kNoSlot ? kNoSlot : static_cast<std::size_t>(w.later_slot[a]);
    if (a == kNoSlot) first_pair(w.keys.data(), a, b);
    const double na = w.sizes[a], nb = w.sizes[b];
    const double w_ab = start_merge(a, b, closest.distance, w.keys.data(), w.sizes.data());
    double* row_a = w.row(a);
    const double* row_b = w.row(b);
    w.rows[b] = w.spare_row(b);
    // Slot b empties and slot a sits out the pass (NaN); the merged cluster is
    // the latest, so nothing is later than it.
    w.later_dist[a] = w.later_dist[b] = kNaN;
    w.later_slot[a] = w.later_slot[b] = -1;
    // One pass over the slots: the merged row and its column, and the nearest
    // later clusters. The merged cluster has the largest identifier, so it is
    // every other cluster's latest candidate and wins only on a strictly
    // smaller distance; clusters whose nearest was a or b and that it does not
    // win are left unsettled, holding a lower bound. The closest pair comes out
    // of the same pass, from each block's smallest distance. (The values
    // computed for slots a and b themselves are not used.)
    cluster_internal::merge_into_row(row_a, row_b, w.sizes.data(), 0, w.slots, a, b, na, nb, w_ab, w.rows.data(),
                                     w.later_dist.data(), w.later_slot.data(), w.block_smallest.data());
    row_a[a] = 0.0;
    w.later_dist[a] = kInf;
    compact_when_half_empty();
    closest = w.closest();
    // An unsettled slot's bound is at most its nearest distance, so a settled
    // slot that comes first is the closest pair; an unsettled one that comes
    // first looks again, and the order is taken anew. Most unsettled slots are
    // settled by a later merge, or merge away, before their bound comes first.
    while (closest.slot != kNoSlot && w.later_slot[closest.slot] == kUnsettled) {
      w.find_later(closest.slot);
      w.find_block_smallest(closest.slot / kBlockSlots);
      closest = w.closest();
    }
    --active;
  }
  // Labels by the final clusters in identifier order, from the merge history:
  // merge k joins its two clusters into n + k, a larger identifier, so walking
  // the identifiers down gives each cluster its label after the one it joined.
  const std::size_t ids = n + out.merges.size();
  std::vector<std::size_t> joined(ids, kNoSlot);
  for (std::size_t k = 0; k < out.merges.size(); ++k)
    joined[out.merges[k].first] = joined[out.merges[k].second] = n + k;
  std::vector<std::uint64_t> label_of(ids, 0);
  std::uint64_t final_count = 0;
  for (std::size_t id = 0; id < ids; ++id)
    if (joined[id] == kNoSlot) label_of[id] = final_count++;
  for (std::size_t id = ids; id-- > 0;)
    if (joined[id] != kNoSlot) label_of[id] = label_of[joined[id]];
  out.labels.assign(label_of.begin(), label_of.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace rudivir::ml
