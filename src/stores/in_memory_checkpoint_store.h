// InMemoryCheckpointStore: checkpoints in process memory, in a sharded concurrent
// map keyed by checkpoint id; for tests, development and single-process use. It
// never fails and is lost with the process. Its newest record of a run is the one
// at the highest current_level, then the latest created_at.
#pragma once

#include "core/sharded_map.h"
#include "stores/checkpoint_store.h"

namespace rudivir::stores {

class InMemoryCheckpointStore final : public CheckpointStore {
 public:
  InMemoryCheckpointStore() = default;

 protected:
  DurabilityOp<std::string> do_save(WorkflowCheckpoint checkpoint) override;
  DurabilityOp<std::optional<WorkflowCheckpoint>> do_load(std::string checkpoint_id) override;
  DurabilityOp<std::optional<WorkflowCheckpoint>> do_load_latest(std::string run_id) override;
  DurabilityOp<std::vector<WorkflowCheckpoint>> do_list_incomplete() override;
  DurabilityOp<void> do_delete(std::string checkpoint_id) override;
  DurabilityOp<std::size_t> do_delete_run(std::string run_id) override;
  DurabilityOp<std::size_t> do_gc(std::uint64_t max_age_secs) override;

 private:
  core::ShardedMap<std::string, WorkflowCheckpoint> records_;
};

}  // namespace rudivir::stores
