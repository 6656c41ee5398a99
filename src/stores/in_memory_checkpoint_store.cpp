/*
 * Implements the checkpoint operations as coroutines over one sharded map, records_, the only
 * state they share. Lookups and scans copy records out inside the map's callback, so no reference
 * into the map outlives the shared access it was read under. The two bulk removals take different
 * routes: by run, a scan gathers ids that are then erased one by one; by age, entries are erased
 * in place, shard by shard, under exclusive access.
 */
#include "stores/in_memory_checkpoint_store.h"

#include "core/durability/utc_text.h"

namespace rudivir::stores {

DurabilityOp<std::string> InMemoryCheckpointStore::do_save(WorkflowCheckpoint checkpoint) {
  // The id is copied first because the record is moved into the map while its id is still needed
  // as the key and the result. Saving under a stored id replaces that record as a whole.
  std::string id = checkpoint.checkpoint_id;
  records_.insert_or_assign(id, std::move(checkpoint));
  co_return id;
}

DurabilityOp<std::optional<WorkflowCheckpoint>> InMemoryCheckpointStore::do_load(std::string checkpoint_id) {
  std::optional<WorkflowCheckpoint> found;
  records_.find_shared(checkpoint_id,
                       [&](const std::string&, const WorkflowCheckpoint& record) { found = record; });
  co_return found;
}

DurabilityOp<std::optional<WorkflowCheckpoint>> InMemoryCheckpointStore::do_load_latest(std::string run_id) {
  std::optional<WorkflowCheckpoint> best;
  records_.for_each_shared([&](const std::string&, const WorkflowCheckpoint& record) {
    if (record.run_id != run_id) return;
    // Higher level first, then later creation; on a tie the first one met stays.
    if (!best || record.current_level > best->current_level ||
        (record.current_level == best->current_level && record.created_at > best->created_at)) {
      // A later record at a lower level does not win: level 3 created at 10:00 beats level 2
      // created at 11:00.
      best = record;
    }
  });
  co_return best;
}

DurabilityOp<std::vector<WorkflowCheckpoint>> InMemoryCheckpointStore::do_list_incomplete() {
  std::vector<WorkflowCheckpoint> out;
  records_.for_each_shared([&](const std::string&, const WorkflowCheckpoint& record) {
    if (record.is_incomplete()) out.push_back(record);
  });
  co_return out;
}

DurabilityOp<void> InMemoryCheckpointStore::do_delete(std::string checkpoint_id) {
  // What erase reports is dropped, so deleting an unknown id succeeds too.
  records_.erase(checkpoint_id);
  co_return std::expected<void, DurabilityError>{};
}

DurabilityOp<std::size_t> InMemoryCheckpointStore::do_delete_run(std::string run_id) {
  // Collect first: a scan holds read locks, so it must not remove as it goes.
  std::vector<std::string> ids;
  records_.for_each_shared([&](const std::string& id, const WorkflowCheckpoint& record) {
    if (record.run_id == run_id) ids.push_back(id);
  });
  std::size_t removed = 0;
  // Counts what erase confirms, so an id another call removed after the scan is not counted twice.
  // A checkpoint of the run saved after the scan can remain.
  for (const std::string& id : ids) removed += records_.erase(id) ? 1 : 0;
  co_return removed;
}

DurabilityOp<std::size_t> InMemoryCheckpointStore::do_gc(std::uint64_t max_age_secs) {
  // One cutoff serves all shards. The comparison is on text and strict, so a record created
  // exactly at the cutoff stays.
  const std::string cutoff = core::utc_cutoff_text(max_age_secs);
  std::size_t removed = 0;
  records_.for_each_shard_exclusive([&](auto& map) {
    removed += std::erase_if(map, [&](const auto& entry) { return entry.second.created_at < cutoff; });
  });
  co_return removed;
}

}  // namespace rudivir::stores
