// SqliteCheckpointStore: WorkflowCheckpoint records in one local SQLite file (the
// table workflow_checkpoints, which the store creates itself), in write-ahead-log
// mode. One connection serves one operation at a time; the operations run on the
// blocking pool. The newest record of a run is the one with the latest created_at
// (the one saved last within one second). The file and its -wal and -shm files
// are kept at mode 0600.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "sql/pool.h"
#include "stores/checkpoint_store.h"

namespace rudivir::stores {

class SqliteCheckpointStore final : public CheckpointStore {
 public:
  // Opens or creates the file at `path` (":memory:" for a private in-memory
  // database) and its table. Blocks. Errors are Storage: "failed to open SQLite
  // database: ...", "failed to set WAL mode: ...", "failed to create checkpoint
  // table: ...".
  static std::expected<std::shared_ptr<SqliteCheckpointStore>, DurabilityError> open(std::string_view path);

 protected:
  DurabilityOp<std::string> do_save(WorkflowCheckpoint checkpoint) override;
  DurabilityOp<std::optional<WorkflowCheckpoint>> do_load(std::string checkpoint_id) override;
  DurabilityOp<std::optional<WorkflowCheckpoint>> do_load_latest(std::string run_id) override;
  DurabilityOp<std::vector<WorkflowCheckpoint>> do_list_incomplete() override;
  DurabilityOp<void> do_delete(std::string checkpoint_id) override;
  DurabilityOp<std::size_t> do_delete_run(std::string run_id) override;
  DurabilityOp<std::size_t> do_gc(std::uint64_t max_age_secs) override;

 private:
  explicit SqliteCheckpointStore(sql::Pool pool) : pool_(std::move(pool)) {}

  sql::Pool pool_;  // one connection: operations queue on it
};

}  // namespace rudivir::stores
