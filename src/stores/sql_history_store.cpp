/*
 * Turns run and node histories into bound SQL values, and rows back into records, and runs the
 * statements on the blocking pool. A write converts its whole input first, then moves the finished
 * parameters into a job that opens a transaction, executes and commits. A read queries the run's
 * row, then its node rows, and decodes both inside the job. Failures travel as DurabilityError
 * values in std::expected, and the first one ends the operation. The parameter builders, the
 * decoders and the statement texts share one set of columns, so a column change has to touch all
 * three.
 */
#include "stores/sql_history_store.h"

#include <limits>
#include <map>

#include "core/async/blocking_pool.h"
#include "core/durability/utc_text.h"
#include "core/json.h"
#include "core/record.h"
#include "stores/internal/blocking_op.h"
#include "stores/sql_dialect.h"

namespace rudivir::stores {

namespace {

using core::DurabilityError;

template <typename T>
using Result = std::expected<T, DurabilityError>;

// Writing a run_id again overwrites its row, except created_at: that column is missing from the
// update list, so it keeps the time of the first insert even though record_params binds a new time
// on each call. The 14 placeholders are filled by position.
constexpr auto record_sql = numbered_sql<
    "INSERT INTO _rudivir_workflow_history (run_id, workflow_hash, workflow_name, status, started_at, "
    "completed_at, duration_us, tenant_id, agent_id, error, node_count, metadata, classification_summary, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(run_id) DO UPDATE SET "
    "workflow_hash = excluded.workflow_hash, workflow_name = excluded.workflow_name, status = excluded.status, "
    "started_at = excluded.started_at, completed_at = excluded.completed_at, duration_us = excluded.duration_us, "
    "tenant_id = excluded.tenant_id, agent_id = excluded.agent_id, error = excluded.error, node_count = "
    "excluded.node_count, metadata = excluded.metadata, classification_summary = excluded.classification_summary">;
// The pair (run_id, node_id) identifies a node row, so a node recorded again replaces the other
// seven columns instead of adding a row.
constexpr auto node_sql = numbered_sql<
    "INSERT INTO _rudivir_workflow_node_history (run_id, node_id, node_type, status, started_at, completed_at, "
    "duration_us, error, output) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(run_id, node_id) DO UPDATE SET "
    "node_type = excluded.node_type, status = excluded.status, started_at = excluded.started_at, completed_at = "
    "excluded.completed_at, duration_us = excluded.duration_us, error = excluded.error, output = excluded.output">;
constexpr auto exists_sql = numbered_sql<"SELECT 1 FROM _rudivir_workflow_history WHERE run_id = ?">;
constexpr auto get_sql = numbered_sql<
    "SELECT run_id, workflow_hash, workflow_name, status, started_at, completed_at, duration_us, tenant_id, "
    "agent_id, error, node_count, metadata, classification_summary FROM _rudivir_workflow_history WHERE run_id = ?">;
// Sorting by node_id as well gives nodes that started at the same time a fixed order, so repeated
// reads list them alike.
constexpr auto nodes_sql = numbered_sql<
    "SELECT node_id, node_type, status, started_at, completed_at, duration_us, error, output FROM "
    "_rudivir_workflow_node_history WHERE run_id = ? ORDER BY started_at, node_id">;

using internal::finish;

// BIGINT columns are signed: larger values are refused, not cut.
Result<sql::SqlValue> u64_value(std::string_view operation, std::string_view column, std::uint64_t value) {
  // The largest value that passes is 9223372036854775807. One more, cast to a signed integer,
  // would become negative, which read_opt_u64 and decode_record refuse when the row is read back.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(DurabilityError::storage(std::string(operation) + " failed: " + std::string(column) +
                                                    " does not fit a 64-bit integer"));
  }
  return sql::SqlValue(static_cast<std::int64_t>(value));
}
Result<sql::SqlValue> opt_u64_value(std::string_view operation, std::string_view column,
                                    const std::optional<std::uint64_t>& value) {
  if (!value) return sql::SqlValue();
  return u64_value(operation, column, *value);
}

// A written output the reader could not take back (nested past its limit) would
// make the run's history unreadable.
Result<std::string> output_json(const core::ValueMap& output) {
  std::string json = core::to_json(output);
  // Only text near the limit is parsed again. With a nesting of kJsonMaxDepth - 3 the sum is one
  // below the limit and the check is skipped; from kJsonMaxDepth - 2 on the reader decides, and
  // its refusal fails the write.
  if (core::json_text_nesting(json) + 2 >= core::kJsonMaxDepth) {
    if (auto check = core::read_json_value_map(json); !check) {
      return std::unexpected(DurabilityError::serialization(check.error().to_string()));
    }
  }
  return json;
}

// The parameters of one node row, in the statement's order.
Result<std::vector<sql::SqlValue>> node_params(std::string_view operation, const std::string& run_id,
                                               const NodeHistoryEntry& entry) {
  auto duration = opt_u64_value(operation, "duration_us", entry.duration_us);
  if (!duration) return std::unexpected(std::move(duration.error()));
  // Stays default-constructed when the node has no output, which keeps a missing output apart from
  // an empty map, which is stored as JSON text.
  sql::SqlValue output;
  if (entry.output) {
    auto json = output_json(*entry.output);
    if (!json) return std::unexpected(std::move(json.error()));
    output = sql::SqlValue(std::move(*json));
  }
  // Values are bound by position: these nine entries must follow the column list of node_sql
  // exactly, since two swapped text values would land in each other's columns.
  std::vector<sql::SqlValue> params;
  params.reserve(9);
  params.emplace_back(run_id);
  params.emplace_back(entry.node_id);
  params.emplace_back(entry.node_type);
  params.emplace_back(node_history_status_text(entry.status));
  params.emplace_back(entry.started_at);
  params.emplace_back(entry.completed_at);
  params.push_back(std::move(*duration));
  params.emplace_back(entry.error);
  params.push_back(std::move(output));
  return params;
}

// Builds the run's row in the column order of record_sql. The two unsigned numbers are
// range-checked first, and r.nodes is left to node_params, which makes one row for each entry.
Result<std::vector<sql::SqlValue>> record_params(const RunHistoryRecord& r) {
  auto duration = opt_u64_value("record", "duration_us", r.duration_us);
  if (!duration) return std::unexpected(std::move(duration.error()));
  auto nodes = u64_value("record", "node_count", r.node_count);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  // Key order keeps the stored text stable for equal maps.
  const std::map<std::string, std::string> metadata(r.metadata.begin(), r.metadata.end());
  std::vector<sql::SqlValue> params;
  params.reserve(14);
  params.emplace_back(r.run_id);
  params.emplace_back(r.workflow_hash);
  params.emplace_back(r.workflow_name);
  params.emplace_back(execution_status_text(r.status));
  params.emplace_back(r.started_at);
  params.emplace_back(r.completed_at);
  params.push_back(std::move(*duration));
  params.emplace_back(r.tenant_id);
  params.emplace_back(r.agent_id);
  params.emplace_back(r.error);
  params.push_back(std::move(*nodes));
  params.emplace_back(core::record_to_json(metadata));
  params.emplace_back(classification_summary_json(r.classification));
  params.emplace_back(core::utc_now_text());
  return params;
}

DurabilityError column_error(std::string_view name, const sql::SqlError& e) {
  return DurabilityError::storage("column " + std::string(name) + ": " + e.message());
}

// Has three results: an error when the column cannot be read or is negative, an empty optional for
// a null, and otherwise the value. The outer test catches the error and the inner one the null, so
// *value must not be read before the first test.
Result<std::optional<std::uint64_t>> read_opt_u64(const sql::Row& row, std::string_view name) {
  auto value = row.get_opt_i64(name);
  if (!value) return std::unexpected(column_error(name, value.error()));
  if (!*value) return std::optional<std::uint64_t>();
  // Casting without this test would turn -1 into 18446744073709551615.
  if (**value < 0) {
    return std::unexpected(
        DurabilityError::storage("column " + std::string(name) + ": negative value " + std::to_string(**value)));
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**value));
}

// Reads one column into `out`, or returns its error.
#define RUDIVIR_READ(out, expr, name)                                          \
  do {                                                                         \
    auto got = (expr);                                                         \
    if (!got) return std::unexpected(column_error(name, got.error()));         \
    out = std::move(*got);                                                     \
  } while (false)

// RUDIVIR_READ returns from the enclosing function on the first column that fails, so a partly
// filled entry never leaves it. An unknown status text is a storage error; output that the JSON
// reader refuses is a serialization error.
Result<NodeHistoryEntry> decode_node(const sql::Row& row) {
  NodeHistoryEntry entry;
  std::string status;
  std::optional<std::string> output;
  RUDIVIR_READ(entry.node_id, row.get_text("node_id"), "node_id");
  RUDIVIR_READ(entry.node_type, row.get_text("node_type"), "node_type");
  RUDIVIR_READ(status, row.get_text("status"), "status");
  RUDIVIR_READ(entry.started_at, row.get_text("started_at"), "started_at");
  RUDIVIR_READ(entry.completed_at, row.get_opt_text("completed_at"), "completed_at");
  RUDIVIR_READ(entry.error, row.get_opt_text("error"), "error");
  RUDIVIR_READ(output, row.get_opt_text("output"), "output");
  auto duration = read_opt_u64(row, "duration_us");
  if (!duration) return std::unexpected(std::move(duration.error()));
  entry.duration_us = *duration;
  auto parsed = parse_node_history_status(status);
  if (!parsed) return std::unexpected(DurabilityError::storage("unknown node history status: " + status));
  entry.status = *parsed;
  if (output) {
    auto map = core::read_json_value_map(*output);
    if (!map) return std::unexpected(DurabilityError::serialization(map.error().to_string()));
    entry.output = std::move(*map);
  }
  return entry;
}

// Rebuilds the run's own fields from a row of get_sql. The nodes are not read here; do_get_history
// adds them from a second query. Status, metadata and classification are fetched as text and then
// parsed, since each parser can refuse it.
Result<RunHistoryRecord> decode_record(const sql::Row& row) {
  RunHistoryRecord record;
  std::string status;
  std::string metadata;
  std::string summary;
  std::int64_t nodes = 0;
  RUDIVIR_READ(record.run_id, row.get_text("run_id"), "run_id");
  RUDIVIR_READ(record.workflow_hash, row.get_text("workflow_hash"), "workflow_hash");
  RUDIVIR_READ(record.workflow_name, row.get_opt_text("workflow_name"), "workflow_name");
  RUDIVIR_READ(status, row.get_text("status"), "status");
  RUDIVIR_READ(record.started_at, row.get_text("started_at"), "started_at");
  RUDIVIR_READ(record.completed_at, row.get_opt_text("completed_at"), "completed_at");
  RUDIVIR_READ(record.tenant_id, row.get_opt_text("tenant_id"), "tenant_id");
  RUDIVIR_READ(record.agent_id, row.get_opt_text("agent_id"), "agent_id");
  RUDIVIR_READ(record.error, row.get_opt_text("error"), "error");
  RUDIVIR_READ(nodes, row.get_i64("node_count"), "node_count");
  RUDIVIR_READ(metadata, row.get_text("metadata"), "metadata");
  RUDIVIR_READ(summary, row.get_text("classification_summary"), "classification_summary");
  auto duration = read_opt_u64(row, "duration_us");
  if (!duration) return std::unexpected(std::move(duration.error()));
  record.duration_us = *duration;
  auto parsed = parse_execution_status(status);
  if (!parsed) return std::unexpected(DurabilityError::storage("unknown execution status: " + status));
  record.status = *parsed;
  // node_count is a required column, so it does not go through read_opt_u64 and needs its own sign
  // test before the cast to unsigned.
  if (nodes < 0) {
    return std::unexpected(DurabilityError::storage("column node_count: negative value " + std::to_string(nodes)));
  }
  record.node_count = static_cast<std::uint64_t>(nodes);
  auto map = core::record_from_json<std::map<std::string, std::string>>(metadata);
  if (!map) return std::unexpected(DurabilityError::serialization(map.error().to_string()));
  record.metadata.insert(map->begin(), map->end());
  auto tallies = read_classification_summary(summary);
  if (!tallies) return std::unexpected(DurabilityError::serialization(tallies.error()));
  record.classification = *tallies;
  return record;
}

#undef RUDIVIR_READ

}  // namespace

// Stores a run and its nodes in one transaction, so a failure part of the way does not leave a run
// with only some of them. Node rows saved earlier for this run but absent from record.nodes stay
// in the table, because nothing here deletes them.
HistoryStore::Op<void> SqlHistoryStore::do_record(RunHistoryRecord record) {
  // Parameters are built here, so a value the columns cannot hold fails before any write.
  auto run_params = record_params(record);
  if (!run_params) co_return std::unexpected(std::move(run_params.error()));
  std::vector<std::vector<sql::SqlValue>> node_rows;
  node_rows.reserve(record.nodes.size());
  for (const auto& entry : record.nodes) {
    auto params = node_params("record", record.run_id, entry);
    if (!params) co_return std::unexpected(std::move(params.error()));
    node_rows.push_back(std::move(*params));
  }
  // The job owns its pool handle and parameters, so it uses nothing from the coroutine's frame or
  // from this store while it runs on another thread.
  auto pending = core::async::run_blocking(
      [pool = pool_, run = std::move(*run_params), nodes = std::move(node_rows)]() mutable -> Result<void> {
        auto tx = pool.begin(sql::TxMode::Immediate);
        if (!tx) return std::unexpected(sql_failure("record", tx.error()));
        // The run's row goes in before its nodes, since node rows refer to it through a foreign
        // key.
        if (auto done = tx->execute(record_sql(), run); !done) return std::unexpected(sql_failure("record", done.error()));
        // If two entries carry the same node_id, the upsert lets the later one in record.nodes
        // win.
        for (const auto& params : nodes) {
          if (auto done = tx->execute(node_sql(), params); !done) {
            return std::unexpected(sql_failure("record", done.error()));
          }
        }
        // A commit can fail after all statements succeeded, so success is reported only once it
        // has returned without an error.
        if (auto committed = tx->commit(); !committed) return std::unexpected(sql_failure("record", committed.error()));
        return {};
      });
  auto waiting = finish<void>(std::move(pending));
  co_return co_await std::move(waiting);
}

// Adds or overwrites one node of a run that is already stored. The run's own row is not touched,
// so its node_count keeps the value do_record wrote.
HistoryStore::Op<void> SqlHistoryStore::do_append_node(std::string run_id, NodeHistoryEntry entry) {
  // Must come before run_id is moved into the job, as the id is also the first parameter.
  auto params = node_params("append_node", run_id, entry);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto pending = core::async::run_blocking(
      [pool = pool_, id = std::move(run_id), params = std::move(*params)]() mutable -> Result<void> {
        // The run's row is looked up first so every back end refuses an unknown run
        // with the same error, not its own foreign-key message.
        auto tx = pool.begin(sql::TxMode::Immediate);
        // In SQLite an immediate transaction takes the write lock at the start, so the lookup
        // below is not followed by a lock upgrade that another writer could block.
        if (!tx) return std::unexpected(sql_failure("append_node", tx.error()));
        auto rows = tx->query(exists_sql(), {sql::SqlValue(id)});
        if (!rows) return std::unexpected(sql_failure("append_node", rows.error()));
        if (rows->empty()) return std::unexpected(no_history_record(id));
        if (auto done = tx->execute(node_sql(), params); !done) {
          return std::unexpected(sql_failure("append_node", done.error()));
        }
        if (auto committed = tx->commit(); !committed) {
          return std::unexpected(sql_failure("append_node", committed.error()));
        }
        return {};
      });
  auto waiting = finish<void>(std::move(pending));
  co_return co_await std::move(waiting);
}

// An unknown run_id gives an empty optional, not an error, while a single row that cannot be
// decoded fails the whole call, so callers do not get a history with nodes silently left out.
HistoryStore::Op<std::optional<RunHistoryRecord>> SqlHistoryStore::do_get_history(std::string run_id) {
  auto pending = core::async::run_blocking(
      [pool = pool_, id = std::move(run_id)]() mutable -> Result<std::optional<RunHistoryRecord>> {
        // One transaction, so the run and its nodes are read from one connection.
        auto tx = pool.begin(sql::TxMode::Deferred);
        if (!tx) return std::unexpected(sql_failure("get_history", tx.error()));
        auto rows = tx->query(get_sql(), {sql::SqlValue(id)});
        if (!rows) return std::unexpected(sql_failure("get_history", rows.error()));
        if (rows->empty()) return std::nullopt;
        auto record = decode_record(rows->front());
        if (!record) return std::unexpected(std::move(record.error()));
        auto node_rows = tx->query(nodes_sql(), {sql::SqlValue(id)});
        if (!node_rows) return std::unexpected(sql_failure("get_history", node_rows.error()));
        record->nodes.reserve(node_rows->size());
        for (const auto& row : *node_rows) {
          auto entry = decode_node(row);
          if (!entry) return std::unexpected(std::move(entry.error()));
          record->nodes.push_back(std::move(*entry));
        }
        (void)tx->commit();
        return std::optional<RunHistoryRecord>(std::move(*record));
      });
  auto waiting = finish<std::optional<RunHistoryRecord>>(std::move(pending));
  co_return co_await std::move(waiting);
}

}  // namespace rudivir::stores
