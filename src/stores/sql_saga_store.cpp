#include "stores/sql_saga_store.h"

#include "core/async/blocking_pool.h"
#include "core/durability/utc_text.h"
#include "sql/log_safe_error.h"
#include "stores/sql_dialect.h"
#include "stores/internal/blocking_op.h"

namespace rudivir::stores {

namespace {

template <typename T>
using Result = std::expected<T, SagaStoreError>;

struct Statements {
  std::string_view create, get, get_for_update, update_with_status, update_steps, mark, list_active;
};

constexpr Statements kPostgres{
    "INSERT INTO _rudivir_sagas (saga_id, workflow_run_id, status, steps, created_at, updated_at) VALUES ($1, $2, $3, "
    "$4, $5, $6) ON CONFLICT(saga_id) DO UPDATE SET steps = EXCLUDED.steps, status = EXCLUDED.status, updated_at = "
    "EXCLUDED.updated_at",
    "SELECT saga_id, workflow_run_id, status, steps, created_at, updated_at FROM _rudivir_sagas WHERE saga_id = $1",
    "SELECT saga_id, workflow_run_id, status, steps, created_at, updated_at FROM _rudivir_sagas WHERE saga_id = $1 "
    "FOR UPDATE",
    "UPDATE _rudivir_sagas SET steps = $1, status = $2, updated_at = $3 WHERE saga_id = $4",
    "UPDATE _rudivir_sagas SET steps = $1, updated_at = $2 WHERE saga_id = $3",
    "UPDATE _rudivir_sagas SET status = $1, updated_at = $2 WHERE saga_id = $3",
    "SELECT saga_id, workflow_run_id, status, steps, created_at, updated_at FROM _rudivir_sagas WHERE status IN ($1, "
    "$2) ORDER BY created_at ASC",
};

constexpr Statements kSqlite{
    "INSERT OR REPLACE INTO _rudivir_sagas (saga_id, workflow_run_id, status, steps, created_at, updated_at) VALUES "
    "(?, ?, ?, ?, ?, ?)",
    "SELECT saga_id, workflow_run_id, status, steps, created_at, updated_at FROM _rudivir_sagas WHERE saga_id = ?",
    // The immediate transaction around it already holds the write lock.
    "SELECT saga_id, workflow_run_id, status, steps, created_at, updated_at FROM _rudivir_sagas WHERE saga_id = ?",
    "UPDATE _rudivir_sagas SET steps = ?, status = ?, updated_at = ? WHERE saga_id = ?",
    "UPDATE _rudivir_sagas SET steps = ?, updated_at = ? WHERE saga_id = ?",
    "UPDATE _rudivir_sagas SET status = ?, updated_at = ? WHERE saga_id = ?",
    "SELECT saga_id, workflow_run_id, status, steps, created_at, updated_at FROM _rudivir_sagas WHERE status IN (?, ?) "
    "ORDER BY created_at ASC",
};

const Statements& statements(bool is_postgres) { return is_postgres ? kPostgres : kSqlite; }

SagaStoreError failed(std::string_view prefix, const sql::SqlError& error) {
  return SagaStoreError::storage(std::string(prefix) + sql::log_safe_error(error));
}

using internal::finish;

// A row with its status text as stored, so an update that keeps the status
// writes back exactly what was there.
struct StoredSaga {
  SagaState state;
  std::string status_text;
};

SagaStatus status_from_text(std::string_view text) {
  if (text == "failed") return SagaStatus::Failed;
  if (text == "completed") return SagaStatus::Completed;
  if (text == "compensated") return SagaStatus::Compensated;
  return SagaStatus::Running;
}

Result<StoredSaga> decode(const sql::Row& row, std::string_view prefix) {
  StoredSaga saga;
  std::string steps;
  std::string* texts[] = {&saga.state.saga_id, &saga.state.workflow_run_id, &saga.status_text,
                          &steps,              &saga.state.created_at,      &saga.state.updated_at};
  constexpr std::string_view names[] = {"saga_id", "workflow_run_id", "status", "steps", "created_at", "updated_at"};
  for (std::size_t i = 0; i < 6; ++i) {
    auto text = row.get_text(names[i]);
    if (!text) return std::unexpected(failed(prefix, text.error()));
    *texts[i] = std::move(*text);
  }
  saga.state.status = status_from_text(saga.status_text);
  auto list = saga_steps_from_json(steps);
  if (!list) return std::unexpected(SagaStoreError::serialization(std::move(list.error())));
  saga.state.steps = std::move(*list);
  return saga;
}

template <typename Db>
Result<std::optional<StoredSaga>> fetch(Db& db, std::string_view statement, const std::string& saga_id) {
  auto rows = db.query(statement, {sql::SqlValue(saga_id)});
  if (!rows) return std::unexpected(failed("get saga failed: ", rows.error()));
  if (rows->empty()) return std::nullopt;
  auto saga = decode(rows->front(), "get saga failed: ");
  if (!saga) return std::unexpected(std::move(saga.error()));
  return std::optional<StoredSaga>(std::move(*saga));
}

enum class StepChange { Completed, Failed, Compensated };

Result<void> change_step(sql::Pool& pool, bool pg, const std::string& saga_id, std::uint64_t index, StepChange change,
                         std::string error) {
  const Statements& s = statements(pg);
  const std::string_view prefix = change == StepChange::Completed ? "step_completed failed: "
                                  : change == StepChange::Failed  ? "step_failed failed: "
                                                                  : "step_compensated failed: ";
  auto tx = pool.begin(sql::TxMode::Immediate);
  if (!tx) return std::unexpected(failed("get saga failed: ", tx.error()));
  auto found = fetch(*tx, s.get_for_update, saga_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(SagaStoreError::not_found(saga_id));
  SagaState& state = (*found)->state;
  if (index >= state.steps.size()) {
    return std::unexpected(SagaStoreError::step_out_of_bounds(saga_id, index, state.steps.size()));
  }
  auto& step = state.steps[static_cast<std::size_t>(index)];
  std::string status_text = (*found)->status_text;
  switch (change) {
    case StepChange::Completed:
      step.status = SagaStepStatus::completed();
      if (state.all_steps_completed()) status_text = saga_status_text(SagaStatus::Completed);
      break;
    case StepChange::Failed:
      step.status = SagaStepStatus::failed(std::move(error));
      status_text = saga_status_text(SagaStatus::Failed);
      break;
    case StepChange::Compensated:
      step.status = SagaStepStatus::compensated();
      break;
  }
  std::string steps = saga_steps_to_json(state.steps);
  const std::string now = core::utc_now_text();
  auto done = change == StepChange::Compensated
                  ? tx->execute(s.update_steps, {sql::SqlValue(std::move(steps)), sql::SqlValue(now), sql::SqlValue(saga_id)})
                  : tx->execute(s.update_with_status, {sql::SqlValue(std::move(steps)), sql::SqlValue(std::move(status_text)),
                                                      sql::SqlValue(now), sql::SqlValue(saga_id)});
  if (!done) return std::unexpected(failed(prefix, done.error()));
  if (auto committed = tx->commit(); !committed) return std::unexpected(failed(prefix, committed.error()));
  return {};
}

}  // namespace

PostgresSagaStore::PostgresSagaStore(sql::Pool pool)
    : pool_(std::move(pool)), is_postgres_(detect_backend(pool_).is_postgres) {}

SagaStore::Op<void> PostgresSagaStore::do_create(SagaDefinition definition) {
  auto pending = core::async::run_blocking(
      [pool = pool_, pg = is_postgres_, def = std::move(definition)]() mutable -> Result<void> {
        const std::string now = core::utc_now_text();
        SagaState state = SagaState::from_definition(std::move(def), now);
        const sql::SqlValue params[] = {sql::SqlValue(state.saga_id),
                                        sql::SqlValue(state.workflow_run_id),
                                        sql::SqlValue(saga_status_text(SagaStatus::Running)),
                                        sql::SqlValue(saga_steps_to_json(state.steps)),
                                        sql::SqlValue(now),
                                        sql::SqlValue(now)};
        if (auto done = pool.execute(statements(pg).create, params); !done) {
          return std::unexpected(failed("create saga failed: ", done.error()));
        }
        return {};
      });
  auto waiting = finish<void>(std::move(pending));
  co_return co_await std::move(waiting);
}

SagaStore::Op<std::optional<SagaState>> PostgresSagaStore::do_get(std::string saga_id) {
  auto pending = core::async::run_blocking(
      [pool = pool_, pg = is_postgres_, id = std::move(saga_id)]() mutable -> Result<std::optional<SagaState>> {
        auto found = fetch(pool, statements(pg).get, id);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return std::nullopt;
        return std::optional<SagaState>(std::move((*found)->state));
      });
  auto waiting = finish<std::optional<SagaState>>(std::move(pending));
  co_return co_await std::move(waiting);
}

SagaStore::Op<void> PostgresSagaStore::do_step_completed(std::string saga_id, std::uint64_t step_index) {
  auto pending = core::async::run_blocking([pool = pool_, pg = is_postgres_, id = std::move(saga_id), step_index]() mutable {
    return change_step(pool, pg, id, step_index, StepChange::Completed, {});
  });
  auto waiting = finish<void>(std::move(pending));
  co_return co_await std::move(waiting);
}

SagaStore::Op<void> PostgresSagaStore::do_step_failed(std::string saga_id, std::uint64_t step_index, std::string error) {
  auto pending = core::async::run_blocking(
      [pool = pool_, pg = is_postgres_, id = std::move(saga_id), step_index, error = std::move(error)]() mutable {
        return change_step(pool, pg, id, step_index, StepChange::Failed, std::move(error));
      });
  auto waiting = finish<void>(std::move(pending));
  co_return co_await std::move(waiting);
}

SagaStore::Op<SagaStore::CompensationList> PostgresSagaStore::do_steps_to_compensate(std::string saga_id) {
  auto pending = core::async::run_blocking(
      [pool = pool_, pg = is_postgres_, id = std::move(saga_id)]() mutable -> Result<CompensationList> {
        auto found = fetch(pool, statements(pg).get, id);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return std::unexpected(SagaStoreError::not_found(id));
        return (*found)->state.steps_to_compensate();
      });
  auto waiting = finish<CompensationList>(std::move(pending));
  co_return co_await std::move(waiting);
}

SagaStore::Op<void> PostgresSagaStore::do_step_compensated(std::string saga_id, std::uint64_t step_index) {
  auto pending = core::async::run_blocking([pool = pool_, pg = is_postgres_, id = std::move(saga_id), step_index]() mutable {
    return change_step(pool, pg, id, step_index, StepChange::Compensated, {});
  });
  auto waiting = finish<void>(std::move(pending));
  co_return co_await std::move(waiting);
}

SagaStore::Op<void> PostgresSagaStore::do_mark_compensated(std::string saga_id) {
  auto pending =
      core::async::run_blocking([pool = pool_, pg = is_postgres_, id = std::move(saga_id)]() mutable -> Result<void> {
        auto done = pool.execute(statements(pg).mark, {sql::SqlValue(saga_status_text(SagaStatus::Compensated)),
                                                       sql::SqlValue(core::utc_now_text()), sql::SqlValue(id)});
        if (!done) return std::unexpected(failed("mark_compensated failed: ", done.error()));
        // Like the in-memory store: an unknown saga is reported, not silently passed.
        if (*done == 0) return std::unexpected(SagaStoreError::not_found(id));
        return {};
      });
  auto waiting = finish<void>(std::move(pending));
  co_return co_await std::move(waiting);
}

SagaStore::Op<std::vector<SagaState>> PostgresSagaStore::do_list_active() {
  auto pending = core::async::run_blocking([pool = pool_, pg = is_postgres_]() mutable -> Result<std::vector<SagaState>> {
    auto rows = pool.query(statements(pg).list_active, {sql::SqlValue(saga_status_text(SagaStatus::Running)),
                                                        sql::SqlValue(saga_status_text(SagaStatus::Failed))});
    if (!rows) return std::unexpected(failed("list_active failed: ", rows.error()));
    std::vector<SagaState> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      auto saga = decode(row, "list_active failed: ");
      if (!saga) return std::unexpected(std::move(saga.error()));
      out.push_back(std::move(saga->state));
    }
    return out;
  });
  auto waiting = finish<std::vector<SagaState>>(std::move(pending));
  co_return co_await std::move(waiting);
}

}  // namespace rudivir::stores
