// PostgresSagaStore: saga state in the table _rudivir_sagas of a PostgreSQL or
// SQLite database, shared by every worker on that database. Each operation runs on
// the blocking pool; the schema must exist (PostgresInfra::ensure_schema). The
// back end is the pool's driver, fixed by its URL. A step update reads and writes
// the saga inside one transaction (the row locked with SELECT ... FOR UPDATE on
// PostgreSQL, an immediate transaction on SQLite), so concurrent updates of one
// saga all land. Completing a step keeps a failed or compensated saga's status
// unless every step is then completed. Driver errors reach callers only through
// the driver-error redaction.
#pragma once

#include "sql/pool.h"
#include "stores/saga_store.h"

namespace rudivir::stores {

class PostgresSagaStore final : public SagaStore {
 public:
  explicit PostgresSagaStore(sql::Pool pool);

  bool is_postgres() const noexcept { return is_postgres_; }

 protected:
  Op<void> do_create(SagaDefinition definition) override;
  Op<std::optional<SagaState>> do_get(std::string saga_id) override;
  Op<void> do_step_completed(std::string saga_id, std::uint64_t step_index) override;
  Op<void> do_step_failed(std::string saga_id, std::uint64_t step_index, std::string error) override;
  Op<CompensationList> do_steps_to_compensate(std::string saga_id) override;
  Op<void> do_step_compensated(std::string saga_id, std::uint64_t step_index) override;
  Op<void> do_mark_compensated(std::string saga_id) override;
  Op<std::vector<SagaState>> do_list_active() override;

 private:
  sql::Pool pool_;
  bool is_postgres_;
};

}  // namespace rudivir::stores
