#include "ml/svm/internal/working_set.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "ml/core/parallel.h"
#include "ml/core/vector_loop.h"

namespace rudivir::ml::svm_internal {

constexpr std::size_t kSelectLanes = kLaneCount;

namespace {

// The ordered scan over [begin, end), continuing from `out` (n = y.size() marks
// an empty set).
void scan_in_order(std::span<const double> y, std::span<const double> grad, std::span<const double> alpha,
                   double c, double slack, std::size_t begin, std::size_t end, WorkingPair& out) {
  const std::size_t n = y.size();
  for (std::size_t t = begin; t < end; ++t) {
    const double v = -y[t] * grad[t];
    const bool up = (y[t] > 0 && alpha[t] < c - slack) || (y[t] < 0 && alpha[t] > slack);
    const bool low = (y[t] > 0 && alpha[t] > slack) || (y[t] < 0 && alpha[t] < c - slack);
    if (up && (out.i == n || v > out.up)) {
      out.i = t;
      out.up = v;
    }
    if (low && (out.j == n || v < out.low)) {
      out.j = t;
      out.low = v;
    }
  }
}

}  // namespace

WorkingPair select_in_order(std::span<const double> y, std::span<const double> grad, std::span<const double> alpha,
                            double c, double slack) {
  const std::size_t n = y.size();
  WorkingPair out{n, n, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  scan_in_order(y, grad, alpha, c, slack, 0, n, out);
  return out;
}

WorkingSets::WorkingSets(std::span<const double> y, std::span<const double> alpha, double c, double slack)
    : y_(y), alpha_(alpha), c_(c), slack_(slack), up_(y.size()), low_(y.size()) {
  for (std::size_t t = 0; t < y.size(); ++t) refresh(t);
}

// The ordered scan's tests, word for word.
void WorkingSets::refresh(std::size_t t) {
  const double yt = y_[t], at = alpha_[t];
  const bool up = (yt > 0 && at < c_ - slack_) || (yt < 0 && at > slack_);
  const bool low = (yt > 0 && at > slack_) || (yt < 0 && at < c_ - slack_);
  up_[t] = up ? -1 : 0;
  low_[t] = low ? -1 : 0;
}

namespace {

// Each lane keeps the first index of its best value, and the lowest index among
// the lanes holding the overall best is the one the ordered scan finds. Two sets
// of four lanes take alternate groups of four indices, so two chains of compares
// run at once. Values that are not finite (where the ordered scan's
// first-candidate rule matters) hand over to that scan. The members are inlined
// into the vector versions of their callers.
class LaneScan {
 public:
  static constexpr std::size_t kSets = 2;
  static constexpr std::size_t kStep = kSets * kSelectLanes;

  // Lanes start at index `first`.
  [[gnu::always_inline]] LaneScan(double slack, std::size_t first) : slack_(slack) {
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t s = 0; s < kSets; ++s) {
      up_value_[s] = Lanes{} - inf;
      low_value_[s] = Lanes{} + inf;
      up_index_[s] = low_index_[s] = Lanes{} - 1.0;
      index_[s] = Lanes{0, 1, 2, 3} + static_cast<double>(first + s * kSelectLanes);
      odd_[s] = LaneMask{};
    }
  }

  // The four indices from `from` of set s (sets alternate, from 0).
  [[gnu::always_inline]] void add(std::size_t s, const double* y, const double* grad, const WorkingSets& sets,
                                  std::size_t from) {
    Lanes yt, gt;
    LaneMask up, low;
    std::memcpy(&yt, y + from, sizeof yt);
    std::memcpy(&gt, grad + from, sizeof gt);
    std::memcpy(&up, sets.up() + from, sizeof up);
    std::memcpy(&low, sets.low() + from, sizeof low);
    const Lanes v = -yt * gt;
    const LaneMask better_up = up & (v > up_value_[s]);
    up_value_[s] = better_up ? v : up_value_[s];
    up_index_[s] = better_up ? index_[s] : up_index_[s];
    const LaneMask better_low = low & (v < low_value_[s]);
    low_value_[s] = better_low ? v : low_value_[s];
    low_index_[s] = better_low ? index_[s] : low_index_[s];
    odd_[s] |= (v - v) != 0;
    index_[s] += static_cast<double>(kStep);
  }

  // The pair over [first, end), once [first, whole) went through add and the
  // tail [whole, end) holds its final gradient; `odd` tells whether a score was
  // not finite (the pair is then not the ordered scan's).
  [[gnu::always_inline]] WorkingPair collect(std::span<const double> y, std::span<const double> grad,
                                             std::span<const double> alpha, double c, std::size_t whole,
                                             std::size_t end, bool& odd) const {
    const std::size_t n = y.size();
    const double inf = std::numeric_limits<double>::infinity();
    bool any_odd = false;
    for (std::size_t s = 0; s < kSets; ++s)
      for (std::size_t u = 0; u < kSelectLanes; ++u) any_odd = any_odd || odd_[s][u] != 0;
    for (std::size_t t = whole; t < end; ++t) {
      const double v = -y[t] * grad[t];
      any_odd = any_odd || v - v != 0.0;
    }
    odd = any_odd;
    WorkingPair out{n, n, -inf, inf};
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
    scan_in_order(y, grad, alpha, c, slack_, whole, end, out);
    return out;
  }

 private:
  double slack_;
  Lanes up_value_[kSets], low_value_[kSets], up_index_[kSets], low_index_[kSets], index_[kSets];
  LaneMask odd_[kSets];
};

}  // namespace

RUDIVIR_VECTOR_LOOP WorkingPair select_working_set(const WorkingSets& sets, std::span<const double> grad) {
  const std::span<const double> y = sets.y(), alpha = sets.alpha();
  const double c = sets.c(), slack = sets.slack();
  const std::size_t n = y.size();
  const std::size_t whole = n - n % LaneScan::kStep;
  LaneScan scan(slack, 0);
  for (std::size_t t = 0; t < whole; t += LaneScan::kStep)
    for (std::size_t s = 0; s < LaneScan::kSets; ++s) scan.add(s, y.data(), grad.data(), sets, t + s * kSelectLanes);
  bool odd = false;
  const WorkingPair out = scan.collect(y, grad, alpha, c, whole, n, odd);
  return odd ? select_in_order(y, grad, alpha, c, slack) : out;
}

WorkingPair select_working_set(std::span<const double> y, std::span<const double> grad,
                               std::span<const double> alpha, double c, double slack) {
  return select_working_set(WorkingSets(y, alpha, c, slack), grad);
}

namespace {

struct RangePair {
  WorkingPair pair;
  bool odd;
};

// G_k += y_k·(s_i·K_ik + s_j·K_jk) for k in [begin, end).
[[gnu::always_inline]] inline void update_block(double* __restrict g, const double* __restrict yk, double si,
                                                const double* __restrict ki, double sj,
                                                const double* __restrict kj, std::size_t begin, std::size_t end) {
  for (std::size_t k = begin; k < end; ++k) g[k] += yk[k] * (si * ki[k] + sj * kj[k]);
}

// Indices updated before their block is scanned: the block is still in the
// first-level cache, and the update and the scan each keep their vectors in
// registers.
constexpr std::size_t kUpdateBlock = 256;

// The fused step on [begin, end), begin a multiple of the lane step.
RUDIVIR_VECTOR_LOOP RangePair update_range(std::span<double> grad, double si, const double* ki, double sj,
                                           const double* kj, const WorkingSets& sets, std::size_t begin,
                                           std::size_t end) {
  const std::span<const double> y = sets.y();
  const std::size_t whole = begin + (end - begin) - (end - begin) % LaneScan::kStep;
  double* g = grad.data();
  const double* yk = y.data();
  LaneScan scan(sets.slack(), begin);
  for (std::size_t block = begin; block < whole; block += kUpdateBlock) {
    const std::size_t stop = std::min(whole, block + kUpdateBlock);
    update_block(g, yk, si, ki, sj, kj, block, stop);
    for (std::size_t t = block; t < stop; t += LaneScan::kStep)
      for (std::size_t s = 0; s < LaneScan::kSets; ++s) scan.add(s, yk, g, sets, t + s * kSelectLanes);
  }
  update_block(g, yk, si, ki, sj, kj, whole, end);
  RangePair out;
  out.pair = scan.collect(y, grad, sets.alpha(), sets.c(), whole, end, out.odd);
  return out;
}

// Long gradients are updated a range per task; below this, one pass.
constexpr std::size_t kParallelFrom = 8192;
constexpr std::size_t kRangeSize = 2048;
static_assert(kRangeSize % LaneScan::kStep == 0 && kUpdateBlock % LaneScan::kStep == 0);

}  // namespace

WorkingPair update_and_select(std::span<double> grad, double si, const double* ki, double sj, const double* kj,
                              const WorkingSets& sets) {
  const std::span<const double> y = sets.y(), alpha = sets.alpha();
  const double c = sets.c(), slack = sets.slack();
  const std::size_t n = y.size();
  if (n < kParallelFrom) {
    const RangePair whole = update_range(grad, si, ki, sj, kj, sets, 0, n);
    return whole.odd ? select_in_order(y, grad, alpha, c, slack) : whole.pair;
  }
  // Each range's pair is its lowest-index best; taken in range order, a later
  // range wins only on a strictly better score, so the pair is the ordered
  // scan's whatever the number of threads.
  const std::size_t ranges = (n + kRangeSize - 1) / kRangeSize;
  std::vector<RangePair> parts(ranges);
  parallel::for_each(ranges, [&](std::size_t r) {
    parts[r] = update_range(grad, si, ki, sj, kj, sets, r * kRangeSize, std::min(n, (r + 1) * kRangeSize));
  });
  WorkingPair out{n, n, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  for (const RangePair& part : parts) {
    if (part.odd) return select_in_order(y, grad, alpha, c, slack);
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

WorkingPair update_and_select(std::span<double> grad, std::span<const double> y, double si, const double* ki,
                              double sj, const double* kj, std::span<const double> alpha, double c, double slack) {
  return update_and_select(grad, si, ki, sj, kj, WorkingSets(y, alpha, c, slack));
}

}  // namespace rudivir::ml::svm_internal
