// Loops whose items are small: consecutive items run in groups with enough work
// each that a pool hand-over pays for itself, and a pass too small for two groups
// stays on the calling thread. Each item still runs alone and writes its own slot,
// so results depend neither on the grouping nor on the thread count; only how the
// items are spread over the pool changes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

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

// for_each_round without its types.
void run_rounds(std::size_t participants, std::size_t items, void* context, void (*item)(void*, std::size_t),
                bool (*between)(void*));

// Rounds of `items` tasks with a step on one thread after each: item(i) for every
// i below `items`, then between(), again while between() returns true. The rounds
// run inside one pool hand-over, on up to `participants` threads that claim the
// next round's items as soon as between() has published it: for iterative fits
// whose passes are too short to pay a hand-over each. The calling thread takes
// part and can run every round alone, so it never waits on a thread the pool did
// not give. between() runs on whichever thread finished a round's last item, after
// all of them; what it writes, the next round's items see. Items write their own
// slots, so results do not depend on the threads.
template <typename Item, typename Between>
void for_each_round(std::size_t participants, std::size_t items, Item&& item, Between&& between) {
  struct Context {
    std::remove_reference_t<Item>* item;
    std::remove_reference_t<Between>* between;
  } context{&item, &between};
  run_rounds(
      participants, items, &context,
      [](void* c, std::size_t i) { (*static_cast<Context*>(c)->item)(i); },
      [](void* c) -> bool { return (*static_cast<Context*>(c)->between)(); });
}

}  // namespace rudivir::ml::decomposition_internal
