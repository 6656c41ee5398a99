// PostgresCheckpointStore: WorkflowCheckpoint records in the table
// _rudivir_checkpoints of a PostgreSQL or SQLite database, shared by every worker
// on that database. Each operation is one statement on a pooled connection, run on
// the blocking pool; the schema must exist (PostgresInfra::ensure_schema). The
// newest record of a run is the one at the highest level, then the latest
// created_at, then the latest updated_at. Driver errors reach callers only
// through the driver-error redaction ("save failed: ...").
#pragma once

#include "sql/pool.h"
#include "stores/checkpoint_store.h"

namespace rudivir::stores {

class PostgresCheckpointStore final : public CheckpointStore {
 public:
  explicit PostgresCheckpointStore(sql::Pool pool) : pool_(std::move(pool)) {}

 protected:
  DurabilityOp<std::string> do_save(WorkflowCheckpoint checkpoint) override;
  DurabilityOp<std::optional<WorkflowCheckpoint>> do_load(std::string checkpoint_id) override;
  DurabilityOp<std::optional<WorkflowCheckpoint>> do_load_latest(std::string run_id) override;
  DurabilityOp<std::vector<WorkflowCheckpoint>> do_list_incomplete() override;
  DurabilityOp<void> do_delete(std::string checkpoint_id) override;
  DurabilityOp<std::size_t> do_delete_run(std::string run_id) override;
  DurabilityOp<std::size_t> do_gc(std::uint64_t max_age_secs) override;

 private:
  sql::Pool pool_;
};

}  // namespace rudivir::stores
