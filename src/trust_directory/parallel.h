// Runs a per-item step over a large list on a few threads, results in list order.
// Big anchor and record sets are read, parsed and verified this way; small ones stay
// on the caller's thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace rudivir::trust_directory {

// Lists shorter than this stay on the caller's thread.
inline constexpr std::size_t kParallelThreshold = 256;
// Items per worker below which another worker does not pay for its start.
inline constexpr std::size_t kItemsPerWorker = 128;
inline constexpr std::size_t kMaxWorkers = 16;

inline std::size_t hardware_threads() {
  static const std::size_t n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

// Workers take small blocks from a shared counter rather than one fixed slice each,
// so a worker slowed down by a busy machine does not hold back the whole list.
// `threshold` is the length from which the list is shared at all (coarse items, such
// as chunks of records, pass a lower one).
template <class In, class Out, class F>
std::vector<Out> map_in_order(const std::vector<In>& items, F&& step, std::size_t threshold = kParallelThreshold) {
  std::vector<Out> out(items.size());
  const std::size_t n = items.size();
  const std::size_t per_worker = std::max<std::size_t>(1, std::min(kItemsPerWorker, threshold / 2));
  const std::size_t workers =
      n < threshold ? 1 : std::min({hardware_threads(), kMaxWorkers, (n + per_worker - 1) / per_worker});
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) out[i] = step(items[i]);
    return out;
  }
  const std::size_t block = std::clamp<std::size_t>(n / (workers * 16), 1, 32);
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (;;) {
      const std::size_t begin = next.fetch_add(block, std::memory_order_relaxed);
      if (begin >= n) return;
      const std::size_t end = std::min(n, begin + block);
      for (std::size_t i = begin; i < end; ++i) out[i] = step(items[i]);
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(drain);
    drain();  // the caller works too
  }  // joins every worker before `out` is handed back
  return out;
}

}  // namespace rudivir::trust_directory
