/*
 * Keeps one row per run in _rudivir_executions and turns rows back into ExecutionRecord values.
 * Writing goes through an upsert on run_id; the reading paths share one column list and one
 * decoder, so a column change has to reach the macro, decode and the upsert together. A search
 * puts its status, time and hash filters into SQL, while metadata is stored as JSON text and
 * filtered in memory, page by page. The store methods at the end run their SQL on the blocking
 * pool and pass the outcome through finish.
 */
#include "stores/sql_execution_store.h"

#include <algorithm>
#include <limits>

#include "core/async/blocking_pool.h"
#include "core/durability/utc_text.h"
#include "core/json.h"
#include "stores/sql_dialect.h"
#include "stores/internal/blocking_op.h"

namespace rudivir::stores {

namespace {

using core::DurabilityError;

template <typename T>
using Result = std::expected<T, DurabilityError>;

// A macro so that it can be joined to literals inside numbered_sql as well as to clauses built at
// run time. The trailing space separates the table name from whatever follows.
#define RUDIVIR_EXEC_SELECT                                                                                      \
  "SELECT run_id, workflow_hash, status, started_at, completed_at, duration_us, node_count, error, metadata FROM " \
  "_rudivir_executions "

// On a repeated run_id only the columns named after SET change; workflow_hash, started_at,
// node_count and created_at keep the values of the first insert. A run first recorded with
// node_count 5 and then with 7 still reads 5.
constexpr auto record_sql = numbered_sql<
    "INSERT INTO _rudivir_executions (run_id, workflow_hash, status, started_at, completed_at, duration_us, "
    "node_count, error, metadata, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(run_id) DO UPDATE "
    "SET status = excluded.status, completed_at = excluded.completed_at, duration_us = excluded.duration_us, error "
    "= excluded.error, metadata = excluded.metadata">;
constexpr auto get_sql = numbered_sql<RUDIVIR_EXEC_SELECT "WHERE run_id = ?">;
constexpr auto recent_sql = numbered_sql<RUDIVIR_EXEC_SELECT "ORDER BY started_at DESC LIMIT ?">;
constexpr auto delete_sql = numbered_sql<"DELETE FROM _rudivir_executions WHERE run_id = ?">;

using internal::finish;

// Caps the limit at the largest signed 64-bit value, since a larger one would turn negative in the
// cast and stop being a valid row count.
sql::SqlValue limit_value(std::size_t limit) {
  return sql::SqlValue(static_cast<std::int64_t>(
      std::min<std::size_t>(limit, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))));
}

// Keys and values both go through write_json_string, so quotes inside them are escaped.
// {"env":"prod"} is a typical result, and an empty map gives {}.
std::string metadata_json(const TextMap& metadata) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) out.push_back(',');
    first = false;
    core::write_json_string(out, key);
    out.push_back(':');
    core::write_json_string(out, value);
  }
  out.push_back('}');
  return out;
}

// Stricter than plain JSON: the text has to be an object whose values are strings. {"n":"1"} is
// read, while {"n":1} fails with the key in the message. These are serialization errors, unlike
// the storage errors decode reports for columns.
Result<TextMap> read_metadata(std::string_view text) {
  auto value = core::read_json_value(text);
  if (!value) return std::unexpected(DurabilityError::serialization(value.error().to_string()));
  const core::ValueMap* object = value->as_object();
  if (!object) return std::unexpected(DurabilityError::serialization("invalid type: expected a map of strings"));
  TextMap out;
  out.reserve(object->size());
  for (const auto& [key, item] : *object) {
    auto text_value = item.as_str();
    if (!text_value) {
      return std::unexpected(DurabilityError::serialization("invalid type: expected a string for key " +
                                                            std::string(key.view())));
    }
    out.emplace(std::string(key.view()), std::string(*text_value));
  }
  return out;
}

// Reads all columns first, then checks their contents, and fills the record last, so an error
// leaves nothing half built. completed_at, duration_us and error go through the optional getters
// because a run may lack them; the others are required.
Result<ExecutionRecord> decode(const sql::Row& row) {
  auto column = [](std::string_view name, const sql::SqlError& e) {
    return DurabilityError::storage("column " + std::string(name) + ": " + e.message());
  };
  ExecutionRecord record;
  auto run_id = row.get_text("run_id");
  if (!run_id) return std::unexpected(column("run_id", run_id.error()));
  auto hash = row.get_text("workflow_hash");
  if (!hash) return std::unexpected(column("workflow_hash", hash.error()));
  auto status = row.get_text("status");
  if (!status) return std::unexpected(column("status", status.error()));
  auto started = row.get_text("started_at");
  if (!started) return std::unexpected(column("started_at", started.error()));
  auto completed = row.get_opt_text("completed_at");
  if (!completed) return std::unexpected(column("completed_at", completed.error()));
  auto duration = row.get_opt_i64("duration_us");
  if (!duration) return std::unexpected(column("duration_us", duration.error()));
  auto nodes = row.get_i64("node_count");
  if (!nodes) return std::unexpected(column("node_count", nodes.error()));
  auto error = row.get_opt_text("error");
  if (!error) return std::unexpected(column("error", error.error()));
  auto metadata = row.get_text("metadata");
  if (!metadata) return std::unexpected(column("metadata", metadata.error()));
  // The text must be one that parse_execution_status knows; an unknown one fails the row instead
  // of being mapped to a default.
  auto parsed = parse_execution_status(*status);
  if (!parsed) return std::unexpected(DurabilityError::storage("unknown execution status: " + *status));
  // The cast below would turn -1 into 18446744073709551615, so negative counts are refused first.
  if (*nodes < 0) return std::unexpected(DurabilityError::storage("column node_count: negative value " + std::to_string(*nodes)));
  auto map = read_metadata(*metadata);
  if (!map) return std::unexpected(std::move(map.error()));
  record.run_id = std::move(*run_id);
  record.workflow_hash = std::move(*hash);
  record.status = *parsed;
  record.started_at = std::move(*started);
  record.completed_at = std::move(*completed);
  record.duration_us = *duration;
  record.node_count = static_cast<std::uint64_t>(*nodes);
  record.error = std::move(*error);
  record.metadata = std::move(*map);
  return record;
}

// Appends the decoded rows; stops at the first that fails.
Result<void> decode_all(const sql::Rows& rows, std::vector<ExecutionRecord>& out) {
  for (const auto& row : rows) {
    auto record = decode(row);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return {};
}

// Takes one of two routes. Without a metadata filter a single statement does all the work, limit
// included; with one, pages of rows are fetched and tested here.
Result<std::vector<ExecutionRecord>> search_blocking(sql::Pool& pool, const ExecutionQuery& query) {
  std::vector<std::string> conditions;
  std::vector<sql::SqlValue> params;
  // Each filter adds its condition and its value together. Numbering follows the position in the
  // text, so the two lists must stay in the same order. With status and until set, status is $1,
  // until is $2 and the limit that follows is $3.
  if (query.status) {
    conditions.emplace_back("status = ?");
    params.emplace_back(std::string(execution_status_text(*query.status)));
  }
  // since is inclusive and until exclusive, so a run that starts exactly on the boundary of two
  // adjoining windows belongs to the later one only.
  if (query.since) {
    conditions.emplace_back("started_at >= ?");
    params.emplace_back(*query.since);
  }
  if (query.until) {
    conditions.emplace_back("started_at < ?");
    params.emplace_back(*query.until);
  }
  if (query.workflow_hash) {
    conditions.emplace_back("workflow_hash = ?");
    params.emplace_back(*query.workflow_hash);
  }
  // Joins conditions with AND and puts WHERE before the first. No conditions give an empty string,
  // which leaves the statement unfiltered.
  auto where = [&](std::vector<std::string> all) {
    std::string clause;
    for (const auto& c : all) clause += (clause.empty() ? "WHERE " : " AND ") + c;
    return clause;
  };

  std::vector<ExecutionRecord> out;
  if (query.metadata.empty()) {
    const std::string sql =
        rewrite_placeholders(RUDIVIR_EXEC_SELECT + where(conditions) + " ORDER BY started_at DESC LIMIT ?");
    // The limit goes last because its placeholder ends the statement.
    params.push_back(limit_value(query.limit));
    auto rows = pool.query(sql, params);
    if (!rows) return std::unexpected(sql_failure("search", rows.error()));
    out.reserve(rows->size());
    if (auto ok = decode_all(*rows, out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  }

  // The metadata filter is applied here, not in SQL, so one page of rows may hold
  // fewer than `limit` matches: page on (started_at, run_id) until enough match or
  // the rows run out.
  if (query.limit == 0) return out;
  // The page size follows the limit within bounds: a limit of 10 reads 64 rows at a time, 300
  // reads 300, and 5000 reads 1000. The lower bound avoids many tiny queries when few rows match.
  const std::size_t page = std::clamp<std::size_t>(query.limit, 64, 1000);
  // run_id breaks ties between equal start times, which gives the rows the total order that paging
  // needs.
  const std::string first_sql = rewrite_placeholders(RUDIVIR_EXEC_SELECT + where(conditions) +
                                                     " ORDER BY started_at DESC, run_id DESC LIMIT ?");
  // The position condition is added after the filters, so its values bind after theirs and before
  // the limit.
  auto after = conditions;
  // Selects what follows a given position in descending order. For time T and run b, that is every
  // row earlier than T, plus rows at T whose run_id sorts below b.
  after.emplace_back("(started_at < ? OR (started_at = ? AND run_id < ?))");
  const std::string next_sql =
      rewrite_placeholders(RUDIVIR_EXEC_SELECT + where(after) + " ORDER BY started_at DESC, run_id DESC LIMIT ?");
  std::optional<std::pair<std::string, std::string>> last;
  while (out.size() < query.limit) {
    // Starts from a fresh copy of the filter values, so position and limit values do not pile up
    // from page to page.
    std::vector<sql::SqlValue> bound = params;
    if (last) {
      // The time is bound twice because each placeholder gets its own number, even where two stand
      // for the same value.
      bound.emplace_back(last->first);
      bound.emplace_back(last->first);
      bound.emplace_back(last->second);
    }
    bound.push_back(limit_value(page));
    auto rows = pool.query(last ? next_sql : first_sql, bound);
    if (!rows) return std::unexpected(sql_failure("search", rows.error()));
    std::vector<ExecutionRecord> decoded;
    decoded.reserve(rows->size());
    if (auto ok = decode_all(*rows, decoded); !ok) return std::unexpected(std::move(ok.error()));
    for (auto& record : decoded) {
      // A page can hold more matches than are still wanted; the rest of it is dropped.
      if (out.size() == query.limit) break;
      if (query.matches(record)) out.push_back(std::move(record));
    }
    // Fewer rows than asked for means the table has no more to give, so another query is not
    // needed. Past this point the page is full and decoded is not empty.
    if (rows->size() < page) break;
    last.emplace(decoded.back().started_at, decoded.back().run_id);
  }
  return out;
}

}  // namespace

ExecutionStore::Op<void> PostgresExecutionStore::do_record(ExecutionRecord record) {
  // Tested before any work is queued, since the column takes a signed 64-bit value and the cast in
  // the job would wrap a larger count.
  if (record.node_count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    co_return std::unexpected(DurabilityError::storage("record failed: node_count does not fit a 64-bit integer"));
  }
  // Has to be built before the capture below moves the record away.
  std::string metadata = metadata_json(record.metadata);
  auto pending = core::async::run_blocking(
      [pool = pool_, r = std::move(record), metadata = std::move(metadata)]() mutable -> Result<void> {
        const sql::SqlValue params[] = {sql::SqlValue(r.run_id),
                                        sql::SqlValue(r.workflow_hash),
                                        sql::SqlValue(execution_status_text(r.status)),
                                        sql::SqlValue(r.started_at),
                                        sql::SqlValue(r.completed_at),
                                        sql::SqlValue(r.duration_us),
                                        sql::SqlValue(static_cast<std::int64_t>(r.node_count)),
                                        sql::SqlValue(r.error),
                                        sql::SqlValue(std::move(metadata)),
                                        sql::SqlValue(core::utc_now_text())};
        if (auto done = pool.execute(record_sql(), params); !done) return std::unexpected(sql_failure("record", done.error()));
        return {};
      });
  auto waiting = finish<void>(std::move(pending));
  co_return co_await std::move(waiting);
}

// nullopt means that no row has this run_id; a row that exists but cannot be decoded is an error.
ExecutionStore::Op<std::optional<ExecutionRecord>> PostgresExecutionStore::do_get(std::string run_id) {
  auto pending = core::async::run_blocking(
      [pool = pool_, id = std::move(run_id)]() mutable -> Result<std::optional<ExecutionRecord>> {
        auto rows = pool.query(get_sql(), {sql::SqlValue(id)});
        if (!rows) return std::unexpected(sql_failure("get", rows.error()));
        if (rows->empty()) return std::nullopt;
        auto record = decode(rows->front());
        if (!record) return std::unexpected(std::move(record.error()));
        return std::optional<ExecutionRecord>(std::move(*record));
      });
  auto waiting = finish<std::optional<ExecutionRecord>>(std::move(pending));
  co_return co_await std::move(waiting);
}

// The query moves into the job, and all pages of a metadata search run inside that one job, each
// as a statement of its own.
ExecutionStore::Op<std::vector<ExecutionRecord>> PostgresExecutionStore::do_search(ExecutionQuery query) {
  auto pending = core::async::run_blocking(
      [pool = pool_, query = std::move(query)]() mutable { return search_blocking(pool, query); });
  auto waiting = finish<std::vector<ExecutionRecord>>(std::move(pending));
  co_return co_await std::move(waiting);
}

// Newest start first. A single row that cannot be decoded fails the whole list, and the rows
// decoded before it are discarded.
ExecutionStore::Op<std::vector<ExecutionRecord>> PostgresExecutionStore::do_list_recent(std::size_t limit) {
  auto pending = core::async::run_blocking([pool = pool_, limit]() mutable -> Result<std::vector<ExecutionRecord>> {
    auto rows = pool.query(recent_sql(), {limit_value(limit)});
    if (!rows) return std::unexpected(sql_failure("list_recent", rows.error()));
    std::vector<ExecutionRecord> out;
    out.reserve(rows->size());
    if (auto ok = decode_all(*rows, out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  });
  auto waiting = finish<std::vector<ExecutionRecord>>(std::move(pending));
  co_return co_await std::move(waiting);
}

// Returns whether a row was removed, judged by the affected-row count; deleting an unknown run
// gives false, not an error.
ExecutionStore::Op<bool> PostgresExecutionStore::do_delete(std::string run_id) {
  auto pending = core::async::run_blocking([pool = pool_, id = std::move(run_id)]() mutable -> Result<bool> {
    auto done = pool.execute(delete_sql(), {sql::SqlValue(id)});
    if (!done) return std::unexpected(sql_failure("delete", done.error()));
    return *done > 0;
  });
  auto waiting = finish<bool>(std::move(pending));
  co_return co_await std::move(waiting);
}

}  // namespace rudivir::stores
