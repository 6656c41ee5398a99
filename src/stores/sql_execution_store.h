// PostgresExecutionStore: execution records in the table _rudivir_executions of a
// PostgreSQL or SQLite database, shared by every worker on that database. Each
// operation runs on the blocking pool; the schema must exist
// (PostgresInfra::ensure_schema). A search with a metadata filter pages through
// the rows until it has `limit` matches or the rows run out. Driver errors reach
// callers only through the driver-error redaction ("search failed: ...").
#pragma once

#include "sql/pool.h"
#include "stores/execution_store.h"

namespace rudivir::stores {

class PostgresExecutionStore final : public ExecutionStore {
 public:
  explicit PostgresExecutionStore(sql::Pool pool) : pool_(std::move(pool)) {}

 protected:
  Op<void> do_record(ExecutionRecord record) override;
  Op<std::optional<ExecutionRecord>> do_get(std::string run_id) override;
  Op<std::vector<ExecutionRecord>> do_search(ExecutionQuery query) override;
  Op<std::vector<ExecutionRecord>> do_list_recent(std::size_t limit) override;
  Op<bool> do_delete(std::string run_id) override;

 private:
  sql::Pool pool_;
};

}  // namespace rudivir::stores
