#include "ml/svm/internal/working_set.h"

#include <cstring>
#include <limits>

#include "ml/core/vector_loop.h"

namespace rudivir::ml::svm_internal {

constexpr std::size_t kSelectLanes = kLaneCount;

namespace {

// The ordered scan over [begin, y.size()), continuing from `out`.
void scan_in_order(std::span<const double> y, std::span<const double> grad, std::span<const double> alpha,
                   double c, double slack, std::size_t begin, WorkingPair& out) {
  const std::size_t n = y.size();
  for (std::size_t t = begin; t < n; ++t) {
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
  scan_in_order(y, grad, alpha, c, slack, 0, out);
  return out;
}

// Each lane keeps the first index of its best value, and the lowest index among
// the lanes holding the overall best is the one the ordered scan finds. Two sets
// of four lanes take alternate groups of four indices, so two chains of compares
// run at once. Values that are not finite (where the ordered scan's
// first-candidate rule matters) hand over to that scan.
RUDIVIR_VECTOR_LOOP WorkingPair select_working_set(std::span<const double> y, std::span<const double> grad,
                                                   std::span<const double> alpha, double c, double slack) {
  constexpr std::size_t kSets = 2;
  constexpr std::size_t kStep = kSets * kSelectLanes;
  const std::size_t n = y.size();
  const double inf = std::numeric_limits<double>::infinity();
  const double top = c - slack;
  const std::size_t whole = n - n % kStep;
  Lanes up_value[kSets], low_value[kSets], up_index[kSets], low_index[kSets], index[kSets];
  LaneMask odd[kSets] = {};
  for (std::size_t s = 0; s < kSets; ++s) {
    up_value[s] = Lanes{} - inf;
    low_value[s] = Lanes{} + inf;
    up_index[s] = low_index[s] = Lanes{} - 1.0;
    index[s] = Lanes{0, 1, 2, 3} + static_cast<double>(s * kSelectLanes);
  }
  for (std::size_t t = 0; t < whole; t += kStep) {
    for (std::size_t s = 0; s < kSets; ++s) {
      Lanes yt, gt, at;
      const std::size_t from = t + s * kSelectLanes;
      std::memcpy(&yt, y.data() + from, sizeof yt);
      std::memcpy(&gt, grad.data() + from, sizeof gt);
      std::memcpy(&at, alpha.data() + from, sizeof at);
      const Lanes v = -yt * gt;
      const LaneMask positive = yt > 0, negative = yt < 0;
      const LaneMask up = (positive & (at < top)) | (negative & (at > slack));
      const LaneMask low = (positive & (at > slack)) | (negative & (at < top));
      const LaneMask better_up = up & (v > up_value[s]);
      up_value[s] = better_up ? v : up_value[s];
      up_index[s] = better_up ? index[s] : up_index[s];
      const LaneMask better_low = low & (v < low_value[s]);
      low_value[s] = better_low ? v : low_value[s];
      low_index[s] = better_low ? index[s] : low_index[s];
      odd[s] |= (v - v) != 0;
      index[s] += static_cast<double>(kStep);
    }
  }
  bool any_odd = false;
  for (std::size_t s = 0; s < kSets; ++s)
    for (std::size_t u = 0; u < kSelectLanes; ++u) any_odd = any_odd || odd[s][u] != 0;
  for (std::size_t t = whole; t < n; ++t) {
    const double v = -y[t] * grad[t];
    any_odd = any_odd || v - v != 0.0;
  }
  if (any_odd) return select_in_order(y, grad, alpha, c, slack);
  WorkingPair out{n, n, -inf, inf};
  for (std::size_t s = 0; s < kSets; ++s) {
    for (std::size_t u = 0; u < kSelectLanes; ++u) {
      if (up_index[s][u] >= 0) {
        const auto at = static_cast<std::size_t>(up_index[s][u]);
        if (out.i == n || up_value[s][u] > out.up || (up_value[s][u] == out.up && at < out.i)) {
          out.i = at;
          out.up = up_value[s][u];
        }
      }
      if (low_index[s][u] >= 0) {
        const auto at = static_cast<std::size_t>(low_index[s][u]);
        if (out.j == n || low_value[s][u] < out.low || (low_value[s][u] == out.low && at < out.j)) {
          out.j = at;
          out.low = low_value[s][u];
        }
      }
    }
  }
  // The tail comes after every lane's indices, so only a strictly better value moves.
  scan_in_order(y, grad, alpha, c, slack, whole, out);
  return out;
}

}  // namespace rudivir::ml::svm_internal
