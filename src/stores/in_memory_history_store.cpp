#include "stores/in_memory_history_store.h"

namespace rudivir::stores {

HistoryStore::Op<void> InMemoryHistoryStore::do_record(RunHistoryRecord record) {
  if (records_.size() >= max_entries_ && !records_.contains(record.run_id)) {
    // Evict the oldest started run; the scan's locks are released before removing.
    std::optional<std::string> oldest_id;
    std::string oldest_started;
    records_.for_each_shared([&](const std::string& id, const RunHistoryRecord& stored) {
      if (!oldest_id || stored.started_at < oldest_started) {
        oldest_id = id;
        oldest_started = stored.started_at;
      }
    });
    if (oldest_id) records_.erase(*oldest_id);
  }
  records_.with_shard_exclusive(record.run_id, [&](auto& map) {
    auto it = map.find(record.run_id);
    if (it == map.end()) {
      std::string key = record.run_id;
      map.emplace(std::move(key), std::move(record));
      return;
    }
    // The record's node entries join the stored ones by node id.
    std::vector<NodeHistoryEntry> nodes = std::move(it->second.nodes);
    for (auto& entry : record.nodes) upsert_node_entry(nodes, std::move(entry));
    record.nodes = std::move(nodes);
    it->second = std::move(record);
  });
  co_return std::expected<void, core::DurabilityError>{};
}

HistoryStore::Op<void> InMemoryHistoryStore::do_append_node(std::string run_id, NodeHistoryEntry entry) {
  const bool found = records_.with_shard_exclusive(run_id, [&](auto& map) {
    auto it = map.find(run_id);
    if (it == map.end()) return false;
    upsert_node_entry(it->second.nodes, std::move(entry));
    return true;
  });
  if (!found) co_return std::unexpected(no_history_record(run_id));
  co_return std::expected<void, core::DurabilityError>{};
}

HistoryStore::Op<std::optional<RunHistoryRecord>> InMemoryHistoryStore::do_get_history(std::string run_id) {
  std::optional<RunHistoryRecord> found;
  records_.find_shared(run_id, [&](const std::string&, const RunHistoryRecord& record) { found = record; });
  if (found) sort_node_entries(found->nodes);
  co_return found;
}

}  // namespace rudivir::stores
