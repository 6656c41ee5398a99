/*
 * Keeps run histories in the bounded map records_ and merges node entries into them. Recording and
 * appending both change a stored run inside the map's write lock, so concurrent changes to one run
 * do not overwrite each other. Reading copies the record out and sorts the copy's nodes after the
 * lock is released.
 */
#include "stores/in_memory_history_store.h"

namespace rudivir::stores {

HistoryStore::Op<void> InMemoryHistoryStore::do_record(RunHistoryRecord record) {
  records_.put(std::move(record), [](RunHistoryRecord& stored, RunHistoryRecord&& fresh) {
    // The record's node entries join the stored ones by node id.
    std::vector<NodeHistoryEntry> nodes = std::move(stored.nodes);
    for (auto& entry : fresh.nodes) upsert_node_entry(nodes, std::move(entry));
    // The joined list must be in `fresh` before `fresh` replaces the stored record; otherwise the
    // earlier nodes would be lost.
    fresh.nodes = std::move(nodes);
    stored = std::move(fresh);
  });
  co_return std::expected<void, core::DurabilityError>{};
}

HistoryStore::Op<void> InMemoryHistoryStore::do_append_node(std::string run_id, NodeHistoryEntry entry) {
  const bool found =
      records_.update(run_id, [&](RunHistoryRecord& record) { upsert_node_entry(record.nodes, std::move(entry)); });
  // Appending does not create a run: one that was evicted or not recorded yields this error.
  if (!found) co_return std::unexpected(no_history_record(run_id));
  co_return std::expected<void, core::DurabilityError>{};
}

HistoryStore::Op<std::optional<RunHistoryRecord>> InMemoryHistoryStore::do_get_history(std::string run_id) {
  std::optional<RunHistoryRecord> found;
  records_.find_shared(run_id, [&](const RunHistoryRecord& record) { found = record; });
  if (found) sort_node_entries(found->nodes);
  co_return found;
}

}  // namespace rudivir::stores
