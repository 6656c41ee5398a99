// SqlHistoryStore: run history in the tables _rudivir_workflow_history (one row per
// run) and _rudivir_workflow_node_history (one row per node of a run) of a
// PostgreSQL or SQLite database. Each operation runs on the blocking pool, the
// writes inside one transaction; the schema must exist
// (PostgresInfra::ensure_schema). The metadata, the classification summary and node
// outputs are stored as JSON text. Driver errors reach callers only through the
// driver-error redaction ("record failed: ...").
#pragma once

#include "sql/pool.h"
#include "stores/history_store.h"

namespace rudivir::stores {

class SqlHistoryStore final : public HistoryStore {
 public:
  explicit SqlHistoryStore(sql::Pool pool) : pool_(std::move(pool)) {}

 protected:
  Op<void> do_record(RunHistoryRecord record) override;
  Op<void> do_append_node(std::string run_id, NodeHistoryEntry entry) override;
  Op<std::optional<RunHistoryRecord>> do_get_history(std::string run_id) override;

 private:
  sql::Pool pool_;
};

}  // namespace rudivir::stores
