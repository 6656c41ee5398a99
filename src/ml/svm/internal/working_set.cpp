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
// the lanes holding the overall best is the one the ordered scan finds. Values
// that are not finite (where the ordered scan's first-candidate rule matters)
// hand over to that scan.
RUDIVIR_VECTOR_LOOP WorkingPair select_working_set(std::span<const double> y, std::span<const double> grad,
                                                   std::span<const double> alpha, double c, double slack) {
  const std::size_t n = y.size();
  const double inf = std::numeric_limits<double>::infinity();
  const double top = c - slack;
  const std::size_t whole = n - n % kSelectLanes;
  Lanes up_value = {-inf, -inf, -inf, -inf}, low_value = {inf, inf, inf, inf};
  Lanes up_index = {-1, -1, -1, -1}, low_index = {-1, -1, -1, -1};
  Lanes index = {0, 1, 2, 3};
  LaneMask odd = {};
  for (std::size_t t = 0; t < whole; t += kSelectLanes) {
    Lanes yt, gt, at;
    std::memcpy(&yt, y.data() + t, sizeof yt);
    std::memcpy(&gt, grad.data() + t, sizeof gt);
    std::memcpy(&at, alpha.data() + t, sizeof at);
    const Lanes v = -yt * gt;
    const LaneMask positive = yt > 0, negative = yt < 0;
    const LaneMask up = (positive & (at < top)) | (negative & (at > slack));
    const LaneMask low = (positive & (at > slack)) | (negative & (at < top));
    const LaneMask better_up = up & (v > up_value);
    up_value = better_up ? v : up_value;
    up_index = better_up ? index : up_index;
    const LaneMask better_low = low & (v < low_value);
    low_value = better_low ? v : low_value;
    low_index = better_low ? index : low_index;
    odd |= (v - v) != 0;
    index += 4.0;
  }
  bool any_odd = false;
  for (std::size_t u = 0; u < kSelectLanes; ++u) any_odd = any_odd || odd[u] != 0;
  for (std::size_t t = whole; t < n; ++t) {
    const double v = -y[t] * grad[t];
    any_odd = any_odd || v - v != 0.0;
  }
  if (any_odd) return select_in_order(y, grad, alpha, c, slack);
  WorkingPair out{n, n, -inf, inf};
  for (std::size_t u = 0; u < kSelectLanes; ++u) {
    if (up_index[u] >= 0) {
      const auto at = static_cast<std::size_t>(up_index[u]);
      if (out.i == n || up_value[u] > out.up || (up_value[u] == out.up && at < out.i)) {
        out.i = at;
        out.up = up_value[u];
      }
    }
    if (low_index[u] >= 0) {
      const auto at = static_cast<std::size_t>(low_index[u]);
      if (out.j == n || low_value[u] < out.low || (low_value[u] == out.low && at < out.j)) {
        out.j = at;
        out.low = low_value[u];
      }
    }
  }
  // The tail comes after every lane's indices, so only a strictly better value moves.
  scan_in_order(y, grad, alpha, c, slack, whole, out);
  return out;
}

}  // namespace rudivir::ml::svm_internal
