/*
 * Keeps running totals per query text in a sharded map and copies them out as ranked lists.
 * Recording first tries to update an existing entry and goes on to the size check and insert only
 * when the text is new. The reports collect a copy under shared access and sort that copy
 * afterwards, so sorting holds up no recording.
 */
#include "dudirar_evuvozaz/query_engine.h"

#include <algorithm>
#include <limits>

namespace rudivir::dudirar_evuvozaz {

void QueryEngine::record_query(std::string_view query, std::chrono::nanoseconds duration) {
  const auto now = std::chrono::system_clock::now();
  auto update = [&](QueryStats& s) {
    ++s.count;
    s.total += duration;
    // The count was just incremented, so the divisor is at least 1; the cap keeps the signed cast
    // positive. Runs of 100 ns and 200 ns average 150 ns.
    const auto divisor = static_cast<std::int64_t>(std::min<std::uint64_t>(s.count, std::numeric_limits<std::uint32_t>::max()));
    s.average = s.total / divisor;
    s.last_executed = now;
  };
  const bool updated = stats_.with_shard_exclusive(query, [&](auto& map) {
    auto it = map.find(query);
    if (it == map.end()) return false;
    update(it->second);
    return true;
  });
  if (updated) return;
  // The bound is checked before the insert, so racing inserts of new texts may pass it by a few.
  if (stats_.size() >= kMaxTrackedQueries) return;
  stats_.with_shard_exclusive(query, [&](auto& map) {
    // Another thread may have added the same text since the lookup above; its entry is then
    // updated, so this run still counts.
    auto [it, fresh] = map.try_emplace(std::string(query), QueryStats{duration, duration, 1, now});
    if (!fresh) update(it->second);
  });
}

std::vector<std::pair<std::string, QueryStats>> QueryEngine::stats() const {
  std::vector<std::pair<std::string, QueryStats>> out;
  stats_.for_each_shared([&](const std::string& text, const QueryStats& s) { out.emplace_back(text, s); });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
  return out;
}

std::vector<std::pair<std::string, QueryStats>> QueryEngine::slow_queries() const {
  std::vector<std::pair<std::string, QueryStats>> out;
  stats_.for_each_shared([&](const std::string& text, const QueryStats& s) {
    if (s.average > threshold_) out.emplace_back(text, s);
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.average > b.second.average; });
  return out;
}

void QueryEngine::clear_stats() {
  stats_.for_each_shard_exclusive([](auto& map) { map.clear(); });
}

}  // namespace rudivir::dudirar_evuvozaz
