#include "ml/svm/internal/working_set.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml::svm_internal {

constexpr std::size_t kSelectLanes = kLaneCount;

WorkingSets::WorkingSets(std::span<const double> y, std::span<const double> alpha, double c, double slack)
    : y_(y), alpha_(alpha), c_(c), slack_(slack), up_(y.size()), low_(y.size()) {
  for (std::size_t t = 0; t < y.size(); ++t) refresh(t);
}

// The set rules of the file comment, word for word.
void WorkingSets::refresh(std::size_t t) {
  const double yt = y_[t], at = alpha_[t];
  const bool up = (yt > 0 && at < c_ - slack_) || (yt < 0 && at > slack_);
  const bool low = (yt > 0 && at > slack_) || (yt < 0 && at < c_ - slack_);
  up_[t] = up ? 0.0 : -std::numeric_limits<double>::infinity();
  low_[t] = low ? 0.0 : std::numeric_limits<double>::infinity();
}

namespace {

WorkingPair empty_pair(std::size_t n) {
  return {n, n, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
}

// The ordered scan of the scores over [begin, end), continuing from `out`.
void scan_in_order(const WorkingSets& sets, const double* scores, std::size_t begin, std::size_t end,
                   WorkingPair& out) {
  const std::size_t n = sets.size();
  for (std::size_t t = begin; t < end; ++t) {
    const double v = scores[t];
    if (sets.in_up(t) && (out.i == n || v > out.up)) {
      out.i = t;
      out.up = v;
    }
    if (sets.in_low(t) && (out.j == n || v < out.low)) {
      out.j = t;
      out.low = v;
    }
  }
}

WorkingPair scan_all_in_order(const WorkingSets& sets, const double* scores) {
  WorkingPair out = empty_pair(sets.size());
  scan_in_order(sets, scores, 0, sets.size(), out);
  return out;
}

}  // namespace

WorkingPair select_in_order(std::span<const double> y, std::span<const double> grad, std::span<const double> alpha,
                            double c, double slack) {
  std::vector<double> scores(y.size());
  for (std::size_t t = 0; t < y.size(); ++t) scores[t] = -y[t] * grad[t];
  return scan_all_in_order(WorkingSets(y, alpha, c, slack), scores.data());
}

namespace {

// Each lane keeps the first index of its best value, and the lowest index among
// the lanes holding the overall best is the one the ordered scan finds. Two sets
// of four lanes take alternate groups of four indices, so two chains of compares
// run at once. A candidate is its score plus the sample's set offset: the score
// itself (a zero may turn positive) for a member, an infinity that never wins
// for the others. Values that are not finite (where the ordered scan's
// first-candidate rule matters) hand over to that scan; v − v, summed per lane,
// is zero until one turns up. The members are inlined into the vector versions
// of their callers.
class LaneScan {
 public:
  static constexpr std::size_t kSets = 2;
  static constexpr std::size_t kStep = kSets * kSelectLanes;

  // Lanes start at index `first`.
  [[gnu::always_inline]] explicit LaneScan(std::size_t first) {
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t s = 0; s < kSets; ++s) {
      up_value_[s] = Lanes{} - inf;
      low_value_[s] = Lanes{} + inf;
      up_index_[s] = low_index_[s] = Lanes{} - 1.0;
      index_[s] = Lanes{0, 1, 2, 3} + static_cast<double>(first + s * kSelectLanes);
      spread_[s] = Lanes{};
    }
  }

  // The four indices from `from` of set s (sets alternate, from 0).
  [[gnu::always_inline]] void add(std::size_t s, const double* scores, const WorkingSets& sets, std::size_t from) {
    Lanes v, up, low;
    std::memcpy(&v, scores + from, sizeof v);
    std::memcpy(&up, sets.up() + from, sizeof up);
    std::memcpy(&low, sets.low() + from, sizeof low);
    const Lanes up_candidate = v + up, low_candidate = v + low;
    const LaneMask better_up = up_candidate > up_value_[s];
    up_value_[s] = better_up ? up_candidate : up_value_[s];
    up_index_[s] = better_up ? index_[s] : up_index_[s];
    const LaneMask better_low = low_candidate < low_value_[s];
    low_value_[s] = better_low ? low_candidate : low_value_[s];
    low_index_[s] = better_low ? index_[s] : low_index_[s];
    spread_[s] += v - v;
    index_[s] += static_cast<double>(kStep);
  }

  // The pair over [first, end), once [first, whole) went through add and the
  // tail [whole, end) holds its final scores; `odd` tells whether a score was
  // not finite (the pair is then not the ordered scan's).
  [[gnu::always_inline]] WorkingPair collect(const WorkingSets& sets, const double* scores, std::size_t whole,
                                             std::size_t end, bool& odd) const {
    const std::size_t n = sets.size();
    bool any_odd = false;
    for (std::size_t s = 0; s < kSets; ++s)
      for (std::size_t u = 0; u < kSelectLanes; ++u) any_odd = any_odd || spread_[s][u] != 0.0;
    for (std::size_t t = whole; t < end; ++t) any_odd = any_odd || scores[t] - scores[t] != 0.0;
    odd = any_odd;
    WorkingPair out = empty_pair(n);
    if (any_odd) return out;
    for (std::size_t s = 0; s < kSets; ++s) {
      for (std::size_t u = 0; u < kSelectLanes; ++u) {
        if (up_index_[s][u] >= 0) {
          const auto at = static_cast<std::size_t>(up_index_[s][u]);
          if (out.i == n || up_value_[s][u] > out.up || (up_value_[s][u] == out.up && at < out.i)) {
            out.i = at;
            out.up = up_value_[s][u];
          }
        }
        if (low_index_[s][u] >= 0) {
          const auto at = static_cast<std::size_t>(low_index_[s][u]);
          if (out.j == n || low_value_[s][u] < out.low || (low_value_[s][u] == out.low && at < out.j)) {
            out.j = at;
            out.low = low_value_[s][u];
          }
        }
      }
    }
    // The tail comes after every lane's indices, so only a strictly better value moves.
    scan_in_order(sets, scores, whole, end, out);
    return out;
  }

 private:
  Lanes up_value_[kSets], low_value_[kSets], up_index_[kSets], low_index_[kSets], index_[kSets];
  Lanes spread_[kSets];
};

}  // namespace

RUDIVIR_VECTOR_LOOP WorkingPair select_working_set(const WorkingSets& sets, std::span<const double> scores) {
  const std::size_t n = sets.size();
  const std::size_t whole = n - n % LaneScan::kStep;
  LaneScan scan(0);
  for (std::size_t t = 0; t < whole; t += LaneScan::kStep)
    for (std::size_t s = 0; s < LaneScan::kSets; ++s) scan.add(s, scores.data(), sets, t + s * kSelectLanes);
  bool odd = false;
  const WorkingPair out = scan.collect(sets, scores.data(), whole, n, odd);
  return odd ? scan_all_in_order(sets, scores.data()) : out;
}

namespace {

struct RangePair {
  WorkingPair pair;
  bool odd;
};

// v_k −= s_i·K_ik + s_j·K_jk for k in [begin, end).
[[gnu::always_inline]] inline void update_block(double* __restrict v, double si, const double* __restrict ki,
                                                double sj, const double* __restrict kj, std::size_t begin,
                                                std::size_t end) {
  for (std::size_t k = begin; k < end; ++k) v[k] -= si * ki[k] + sj * kj[k];
}

// Indices updated before their block is scanned: the block is still in the
// first-level cache, and the update and the scan each keep their vectors in
// registers.
constexpr std::size_t kUpdateBlock = 256;

// The fused step on [begin, end), begin a multiple of the lane step.
RUDIVIR_VECTOR_LOOP RangePair update_range(std::span<double> scores, double si, const double* ki, double sj,
                                           const double* kj, const WorkingSets& sets, std::size_t begin,
                                           std::size_t end) {
  const std::size_t whole = begin + (end - begin) - (end - begin) % LaneScan::kStep;
  double* v = scores.data();
  LaneScan scan(begin);
  for (std::size_t block = begin; block < whole; block += kUpdateBlock) {
    const std::size_t stop = std::min(whole, block + kUpdateBlock);
    update_block(v, si, ki, sj, kj, block, stop);
    for (std::size_t t = block; t < stop; t += LaneScan::kStep)
      for (std::size_t s = 0; s < LaneScan::kSets; ++s) scan.add(s, v, sets, t + s * kSelectLanes);
  }
  update_block(v, si, ki, sj, kj, whole, end);
  RangePair out;
  out.pair = scan.collect(sets, v, whole, end, out.odd);
  return out;
}

// Long score vectors are updated a range per task; below this, one pass.
constexpr std::size_t kParallelFrom = 8192;
constexpr std::size_t kRangeSize = 2048;
static_assert(kRangeSize % LaneScan::kStep == 0 && kUpdateBlock % LaneScan::kStep == 0);

}  // namespace

WorkingPair update_and_select(std::span<double> scores, double si, const double* ki, double sj, const double* kj,
                              const WorkingSets& sets) {
  const std::size_t n = sets.size();
  if (n < kParallelFrom) {
    const RangePair whole = update_range(scores, si, ki, sj, kj, sets, 0, n);
    return whole.odd ? scan_all_in_order(sets, scores.data()) : whole.pair;
  }
  // Each range's pair is its lowest-index best; taken in range order, a later
  // range wins only on a strictly better score, so the pair is the ordered
  // scan's whatever the number of threads.
  const std::size_t ranges = (n + kRangeSize - 1) / kRangeSize;
  std::vector<RangePair> parts(ranges);
  parallel::for_each(ranges, [&](std::size_t r) {
    parts[r] = update_range(scores, si, ki, sj, kj, sets, r * kRangeSize, std::min(n, (r + 1) * kRangeSize));
  });
  WorkingPair out = empty_pair(n);
  for (const RangePair& part : parts) {
    if (part.odd) return scan_all_in_order(sets, scores.data());
    if (part.pair.i != n && (out.i == n || part.pair.up > out.up)) {
      out.i = part.pair.i;
      out.up = part.pair.up;
    }
    if (part.pair.j != n && (out.j == n || part.pair.low < out.low)) {
      out.j = part.pair.j;
      out.low = part.pair.low;
    }
  }
  return out;
}

}  // namespace rudivir::ml::svm_internal
