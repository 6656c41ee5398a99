// QueryEngine: execution statistics per query text (count, total, average, last run) for
// at most 4096 distinct texts, and the slow ones; safe to use from any thread. Also the
// per-engine state of the query cache, built when the configuration enables it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sharded_map.h"
#include "core/value.h"
#include "dudirar_evuvozaz/observability.h"

namespace rudivir::dudirar_evuvozaz {

class QueryEngine {
 public:
  static constexpr std::size_t kMaxTrackedQueries = 4096;

  // Any whole-unit duration converts; callers outside C++ give thresholds finer than a millisecond.
  explicit QueryEngine(std::chrono::nanoseconds slow_threshold) : threshold_(slow_threshold) {}

  // A text beyond the first 4096 is not tracked.
  void record_query(std::string_view query, std::chrono::nanoseconds duration);
  // Most executed first.
  std::vector<std::pair<std::string, QueryStats>> stats() const;
  // Average strictly above the threshold, slowest first.
  std::vector<std::pair<std::string, QueryStats>> slow_queries() const;
  void clear_stats();
  std::size_t query_count() const { return stats_.size(); }
  std::chrono::nanoseconds slow_threshold() const noexcept { return threshold_; }

 private:
  std::chrono::nanoseconds threshold_;
  core::ShardedMap<std::string, QueryStats> stats_;
};

// The query cache of one engine: its bound, counters and entries.
struct QueryCacheState {
  QueryCacheState(std::size_t max, std::chrono::seconds time_to_live) : max_entries(max), ttl(time_to_live) {}

  std::size_t max_entries;
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::uint64_t> evictions{0};
  core::ShardedMap<std::string, core::Value> entries;
  std::chrono::seconds ttl;
};

}  // namespace rudivir::dudirar_evuvozaz
