// Loops whose items are small: consecutive items run in groups with enough work
// each that a pool hand-over pays for itself, and a pass too small for two groups
// stays on the calling thread. Each item still runs alone and writes its own slot,
// so results depend neither on the grouping nor on the thread count; only how the
// items are spread over the pool changes.
#pragma once

#include <algorithm>
#include <cstddef>

#include "ml/core/parallel.h"

namespace rudivir::ml::decomposition_internal {

// Multiply-adds a group is given before the pool takes a second one: a hand-over
// to a sleeping pool thread costs about as much as this much arithmetic.
inline constexpr double kGroupWork = 1u << 18;

// Enough for a group when the pool's threads are still awake: for loops that run
// back to back many times over (an iterative fit's passes), a hand-over costs a
// few microseconds.
inline constexpr double kWarmGroupWork = 1u << 15;

// The number of groups for n items of `work_per_item` multiply-adds each, a
// group taking at least `group_work`.
inline std::size_t group_count(std::size_t n, double work_per_item, double group_work = kGroupWork) {
  if (n == 0) return 0;
  const double groups = static_cast<double>(n) * work_per_item / group_work;
  if (!(groups >= 2.0)) return 1;
  return std::min(n, static_cast<std::size_t>(groups));
}

// task(i) for every i below n, the items in group_count(n, work_per_item,
// group_work) runs of consecutive indices, each run in index order.
template <typename Task>
void for_each_grouped(std::size_t n, double work_per_item, Task&& task, double group_work = kGroupWork) {
  const std::size_t groups = group_count(n, work_per_item, group_work);
  if (groups <= 1) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  parallel::for_each(groups, [&](std::size_t g) {
    const std::size_t begin = n * g / groups, end = n * (g + 1) / groups;
    for (std::size_t i = begin; i < end; ++i) task(i);
  });
}

}  // namespace rudivir::ml::decomposition_internal
