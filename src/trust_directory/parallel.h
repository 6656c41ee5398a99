// Runs a per-item step over a large list on a few threads, results in list order.
// Big anchor and record sets are read, parsed and verified this way; small ones stay
// on the caller's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace rudivir::trust_directory {

inline constexpr std::size_t kParallelThreshold = 256;

template <class In, class Out, class F>
std::vector<Out> map_in_order(const std::vector<In>& items, F&& step) {
  std::vector<Out> out(items.size());
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = items.size() < kParallelThreshold ? 1 : std::min<std::size_t>(4, hw);
  if (workers <= 1) {
    for (std::size_t i = 0; i < items.size(); ++i) out[i] = step(items[i]);
    return out;
  }
  const std::size_t chunk = (items.size() + workers - 1) / workers;
  std::vector<std::jthread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    const std::size_t begin = w * chunk;
    const std::size_t end = std::min(items.size(), begin + chunk);
    if (begin >= end) break;
    threads.emplace_back([&, begin, end] {
      for (std::size_t i = begin; i < end; ++i) out[i] = step(items[i]);
    });
  }
  threads.clear();  // joins every worker before `out` is handed back
  return out;
}

}  // namespace rudivir::trust_directory
