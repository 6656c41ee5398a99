// The ML libraries' data-parallel loops, on one process-wide oneTBB arena that is
// created on first use and sized by RUDIVIR_ML_THREADS (default: the machine's
// concurrency). A loop nested inside another runs isolated, so a waiting task
// never picks up an unrelated outer task. Results must not depend on the thread
// count: tasks draw their seeds from task_seed(base, index), write to their own
// slot, and callers reduce the slots in index order (map_reduce does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace rudivir::ml::parallel {

namespace internal {
void run_indexed(std::size_t n, void* context, void (*task)(void*, std::size_t));
void run_within(std::size_t threads, void* context, void (*body)(void*));
}  // namespace internal

// The concurrency of the arena the calling thread works in.
std::size_t thread_count();

// The cores the process may run on (its affinity): an arena larger than this
// never has more threads running at once.
std::size_t core_count();

// Calls task(i) for every i below n, possibly at once on several threads; returns
// when all are done. An exception from a task reaches the caller.
template <typename Task>
void for_each(std::size_t n, Task&& task) {
  using T = std::remove_reference_t<Task>;
  internal::run_indexed(n, const_cast<void*>(static_cast<const void*>(&task)),
                        [](void* context, std::size_t i) { (*static_cast<T*>(context))(i); });
}

// for_each when `parallel` holds, else every task in index order on the calling
// thread: for steps whose work may be too small to pay for the hand-over.
template <typename Task>
void for_each_if(bool parallel, std::size_t n, Task&& task) {
  if (parallel) {
    for_each(n, task);
  } else {
    for (std::size_t i = 0; i < n; ++i) task(i);
  }
}

// Calls task(begin, end) on the chunks [k·grain, min(n, (k+1)·grain)); the chunks
// depend on n and grain only.
template <typename Task>
void for_each_chunk(std::size_t n, std::size_t grain, Task&& task) {
  if (grain == 0) grain = 1;
  const std::size_t chunks = (n + grain - 1) / grain;
  for_each(chunks, [&](std::size_t k) {
    const std::size_t begin = k * grain;
    task(begin, begin + grain < n ? begin + grain : n);
  });
}

// map(i) for every i, results in index order.
template <typename T, typename Map>
std::vector<T> map(std::size_t n, Map&& map_fn) {
  std::vector<std::optional<T>> slots(n);
  for_each(n, [&](std::size_t i) { slots[i].emplace(map_fn(i)); });
  std::vector<T> out;
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// fold(...fold(fold(init, map(0)), map(1))..., map(n-1)): the maps run in parallel,
// the fold in index order on the caller.
template <typename T, typename Map, typename Fold>
T map_reduce(std::size_t n, T init, Map&& map_fn, Fold&& fold) {
  using Part = std::invoke_result_t<Map&, std::size_t>;
  std::vector<Part> parts = map<Part>(n, map_fn);
  for (auto& part : parts) init = fold(std::move(init), std::move(part));
  return init;
}

// Runs body inside an arena of its own with `threads` threads; loops it starts
// (and loops nested in them) use that arena. For tests that compare thread counts.
template <typename Body>
void run_with_threads(std::size_t threads, Body&& body) {
  using T = std::remove_reference_t<Body>;
  internal::run_within(threads, const_cast<void*>(static_cast<const void*>(&body)),
                       [](void* context) { (*static_cast<T*>(context))(); });
}

// The seed of task `index` of a loop seeded with `base` (SplitMix64 of both).
std::uint64_t task_seed(std::uint64_t base, std::uint64_t index);

}  // namespace rudivir::ml::parallel
