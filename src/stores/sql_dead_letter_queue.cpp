/*
 * Moves dead-letter entries between memory and the _rudivir_dlq table, with separate statements
 * for PostgreSQL and SQLite where the two differ. The two maps of an entry travel as JSON text: a
 * push writes them and checks that they can be parsed again, and decode rebuilds them for pop,
 * peek and remove. The queue methods at the end hand their work to the blocking pool with a copy
 * of pool_ and pass the outcome through finish. The helpers above them wait on the database, so
 * they belong inside such a job and not directly in a coroutine.
 */
#include "stores/sql_dead_letter_queue.h"

#include <limits>

#include "core/async/blocking_pool.h"
#include "core/durability/utc_text.h"
#include "core/json.h"
#include "core/uuid.h"
#include "stores/schema.h"
#include "sql/log_safe_error.h"
#include "stores/sql_dialect.h"
#include "stores/internal/blocking_op.h"

namespace rudivir::stores {

namespace {

template <typename T>
using Result = std::expected<T, DlqError>;

// A macro and not a constant, because the statements join it to their own text as adjacent string
// literals. decode looks columns up by name, so the order is free, but each name it asks for has
// to be in this list.
#define RUDIVIR_DLQ_COLUMNS "id, run_id, workflow_hash, error, inputs, partial_results, retry_count, failed_at"

constexpr std::string_view kCount = "SELECT COUNT(*) FROM _rudivir_dlq";
// Names a function, so the text is obtained with insert_sql(). Its nine placeholders become $1 to
// $9, and do_push has to bind its values in this column order.
constexpr auto insert_sql = numbered_sql<
    "INSERT INTO _rudivir_dlq (id, run_id, workflow_hash, error, inputs, partial_results, retry_count, failed_at, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)">;
// created_at has whole seconds only; the second key keeps insertion order inside
// one second (age of the inserting transaction on PostgreSQL, rowid on SQLite).
constexpr std::string_view kPopPostgres =
    "DELETE FROM _rudivir_dlq WHERE id = (SELECT id FROM _rudivir_dlq ORDER BY created_at ASC, age(xmin) DESC "
    "LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING " RUDIVIR_DLQ_COLUMNS;
// Fetches rowid under the name row_key so that take_sqlite can delete exactly the row it has read.
constexpr std::string_view kPopSelectSqlite =
    "SELECT rowid AS row_key, " RUDIVIR_DLQ_COLUMNS " FROM _rudivir_dlq ORDER BY created_at ASC, rowid ASC LIMIT 1";
constexpr std::string_view kRemovePostgres = "DELETE FROM _rudivir_dlq WHERE id = $1 RETURNING " RUDIVIR_DLQ_COLUMNS;
constexpr std::string_view kRemoveSelectSqlite =
    "SELECT rowid AS row_key, " RUDIVIR_DLQ_COLUMNS " FROM _rudivir_dlq WHERE id = ? ORDER BY created_at ASC, rowid ASC LIMIT 1";
constexpr std::string_view kDeleteRowSqlite = "DELETE FROM _rudivir_dlq WHERE rowid = ?";
const std::string& peek_sql(bool is_postgres) {
  // Both texts are built on the first call, whichever back end asks, and live until the program
  // ends, so the returned reference stays valid.
  static const std::string postgres = rewrite_placeholders(
      "SELECT " RUDIVIR_DLQ_COLUMNS " FROM _rudivir_dlq ORDER BY created_at ASC, age(xmin) DESC LIMIT ?");
  static const std::string sqlite =
      rewrite_placeholders("SELECT " RUDIVIR_DLQ_COLUMNS " FROM _rudivir_dlq ORDER BY created_at ASC, rowid ASC LIMIT ?");
  return is_postgres ? postgres : sqlite;
}

// The prefix brings its own "failed: " ending, because nothing is put between it and the redacted
// driver text.
DlqError failed(std::string_view prefix, const sql::SqlError& error) {
  return DlqError::storage(std::string(prefix) + sql::log_safe_error(error));
}

using internal::finish;

// A written JSON text that the reader could not take back (nested past its
// limit) would make the entry unreadable and block the head of the queue.
std::expected<void, std::string> check_reads_back(const std::string& json) {
  // Measuring the nesting is enough for shallow text; only text close to the limit or past it goes
  // through a full parse. If kJsonMaxDepth were 128, a nesting of 125 would return here and 126
  // would be parsed.
  if (core::json_text_nesting(json) + 2 < core::kJsonMaxDepth) return {};
  if (auto read = core::read_json_value(json); !read) return std::unexpected(read.error().to_string());
  return {};
}

// Writes the outer object by hand and leaves the inner maps to write_json. Two nodes give
// {"a":{...},"b":{...}} in no fixed order, and an empty map gives {}.
std::string partial_results_json(const std::unordered_map<std::string, core::ValueMap>& results) {
  std::string out = "{";
  bool first = true;
  for (const auto& [node, outputs] : results) {
    if (!first) out.push_back(',');
    first = false;
    core::write_json_string(out, node);
    out.push_back(':');
    core::write_json(out, outputs);
  }
  out.push_back('}');
  return out;
}

// Reverse of partial_results_json. Both levels have to be objects: [1] fails at the outer check
// and {"a":1} at the inner one, whose message names the node.
Result<std::unordered_map<std::string, core::ValueMap>> read_partial_results(std::string_view text) {
  auto fail = [](std::string message) { return DlqError::storage("deserialize partial_results: " + message); };
  auto value = core::read_json_value(text);
  if (!value) return std::unexpected(fail(value.error().to_string()));
  const core::ValueMap* object = value->as_object();
  if (!object) return std::unexpected(fail("invalid type: expected a map of node outputs"));
  std::unordered_map<std::string, core::ValueMap> out;
  out.reserve(object->size());
  for (const auto& [node, outputs] : *object) {
    const core::ValueMap* map = outputs.as_object();
    if (!map) return std::unexpected(fail("invalid type: expected a map of outputs for node " + std::string(node.view())));
    out.emplace(std::string(node.view()), *map);
  }
  return out;
}

// Gives up at the first bad column or JSON text, so callers get either a complete entry or an
// error.
Result<DeadLetterEntry> decode(const sql::Row& row) {
  auto column = [](std::string_view name, const sql::SqlError& e) {
    return DlqError::storage("column " + std::string(name) + ": " + e.message());
  };
  DeadLetterEntry entry;
  std::string inputs, partial;
  struct TextColumn {
    std::string_view name;
    std::string* into;
  };
  // Pairs each text column with its destination so that one loop reads them. inputs and partial go
  // to locals because they still have to be parsed.
  const TextColumn texts[] = {{"id", &entry.id},         {"run_id", &entry.run_id}, {"workflow_hash", &entry.workflow_hash},
                              {"error", &entry.error},   {"inputs", &inputs},       {"partial_results", &partial}};
  for (const auto& [name, into] : texts) {
    auto text = row.get_text(name);
    if (!text) return std::unexpected(column(name, text.error()));
    *into = std::move(*text);
  }
  auto retry = row.get_i64("retry_count");
  if (!retry) return std::unexpected(column("retry_count", retry.error()));
  // The range is checked before narrowing: without it, -1 would turn into 4294967295 and
  // 4294967296 into 0.
  if (*retry < 0 || *retry > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DlqError::storage("column retry_count: value " + std::to_string(*retry) +
                                             " does not fit an unsigned 32-bit integer"));
  }
  entry.retry_count = static_cast<std::uint32_t>(*retry);
  auto failed_at = row.get_text("failed_at");
  if (!failed_at) return std::unexpected(column("failed_at", failed_at.error()));
  entry.failed_at = std::move(*failed_at);
  auto map = core::read_json_value_map(inputs);
  if (!map) return std::unexpected(DlqError::storage("deserialize inputs: " + map.error().to_string()));
  entry.inputs = std::move(*map);
  auto results = read_partial_results(partial);
  if (!results) return std::unexpected(std::move(results.error()));
  entry.partial_results = std::move(*results);
  return entry;
}

// SQLite: the read and the delete run in one immediate transaction, which takes
// the write lock first, so two consumers never receive the same row. A row that
// cannot be decoded stays in the table.
Result<std::optional<DeadLetterEntry>> take_sqlite(sql::Pool& pool, std::string_view select,
                                                   std::optional<std::string> id) {
  auto tx = pool.begin(sql::TxMode::Immediate);
  if (!tx) return std::unexpected(failed("select failed: ", tx.error()));
  // Only a remove carries an id; the select of a pop has no placeholder to bind.
  auto rows = id ? tx->query(select, {sql::SqlValue(*id)}) : tx->query(select);
  if (!rows) return std::unexpected(failed("select failed: ", rows.error()));
  if (rows->empty()) return std::nullopt;
  // Decoding comes before the delete, so a failure here returns while nothing has been changed.
  auto entry = decode(rows->front());
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto key = rows->front().get_i64("row_key");
  if (!key) return std::unexpected(failed("select failed: ", key.error()));
  if (auto done = tx->execute(kDeleteRowSqlite, {sql::SqlValue(*key)}); !done) {
    return std::unexpected(failed("delete failed: ", done.error()));
  }
  // The entry is handed out only after the commit succeeds; otherwise a caller could hold an entry
  // whose row is still in the table.
  if (auto committed = tx->commit(); !committed) return std::unexpected(failed("delete failed: ", committed.error()));
  return std::optional<DeadLetterEntry>(std::move(*entry));
}

// The statement deletes the row and returns its columns itself, so this needs neither the
// transaction nor the row key of take_sqlite. The prefix tells pop and remove apart in the error
// text.
Result<std::optional<DeadLetterEntry>> take_postgres(sql::Pool& pool, std::string_view statement, std::string_view prefix,
                                                     std::optional<std::string> id) {
  auto rows = id ? pool.query(statement, {sql::SqlValue(*id)}) : pool.query(statement);
  if (!rows) return std::unexpected(failed(prefix, rows.error()));
  if (rows->empty()) return std::nullopt;
  auto entry = decode(rows->front());
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::optional<DeadLetterEntry>(std::move(*entry));
}

Result<std::size_t> count(sql::Pool& pool) {
  auto rows = pool.query(kCount);
  if (!rows) return std::unexpected(failed("count failed: ", rows.error()));
  // The count has no column name here and is read by position. A missing row counts as 0, and a
  // negative value is raised to 0, since the unsigned cast would make it huge.
  auto n = rows->empty() ? std::expected<std::int64_t, sql::SqlError>(0) : rows->front().get_i64(std::size_t{0});
  if (!n) return std::unexpected(failed("count failed: ", n.error()));
  return static_cast<std::size_t>(std::max<std::int64_t>(*n, 0));
}

}  // namespace

// detect_backend reads pool_, not the moved-from parameter. That works because the class declares
// pool_ ahead of is_postgres_, and members are initialised in declaration order.
PostgresDlq::PostgresDlq(sql::Pool pool, std::size_t capacity)
    : pool_(std::move(pool)), capacity_(capacity), is_postgres_(detect_backend(pool_).is_postgres) {}

// The queue is built only once the schema call has succeeded. pool is taken by value, so it lives
// in the coroutine frame across the wait.
boost::asio::awaitable<std::expected<std::shared_ptr<PostgresDlq>, std::string>> PostgresDlq::create(
    sql::Pool pool, std::size_t capacity) {
  auto pending = PostgresInfra::ensure_schema(pool);
  auto schema = co_await std::move(pending);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  co_return std::make_shared<PostgresDlq>(std::move(pool), capacity);
}

// One blocking job does the count, the id, the JSON texts, the range check and the insert, in that
// order. An error before the insert leaves the table untouched.
DeadLetterQueue::Op<void> PostgresDlq::do_push(DeadLetterEntry entry) {
  auto pending = core::async::run_blocking(
      [pool = pool_, capacity = capacity_, entry = std::move(entry)]() mutable -> Result<void> {
        auto held = count(pool);
        if (!held) return std::unexpected(std::move(held.error()));
        // With a capacity of 100, a count of 99 lets the entry in and 100 rejects it; a capacity
        // of 0 rejects every push.
        if (*held >= capacity) return std::unexpected(DlqError::full(capacity));
        if (entry.id.empty()) {
          auto id = core::Uuid::new_v4();
          if (!id) return std::unexpected(DlqError::storage("entry id: " + id.error()));
          entry.id = id->hyphenated();
        }
        std::string inputs = core::to_json(entry.inputs);
        if (auto ok = check_reads_back(inputs); !ok) return std::unexpected(DlqError::storage("serialize inputs: " + ok.error()));
        std::string partial = partial_results_json(entry.partial_results);
        if (auto ok = check_reads_back(partial); !ok) {
          return std::unexpected(DlqError::storage("serialize partial_results: " + ok.error()));
        }
        // created_at is the time of the push, not failed_at, so the queue follows arrival even
        // when an older failure is pushed late.
        const sql::SqlValue params[] = {sql::SqlValue(entry.id),         sql::SqlValue(entry.run_id),
                                        sql::SqlValue(entry.workflow_hash), sql::SqlValue(entry.error),
                                        sql::SqlValue(std::move(inputs)), sql::SqlValue(std::move(partial)),
                                        sql::SqlValue(static_cast<std::int32_t>(entry.retry_count)),
                                        sql::SqlValue(entry.failed_at), sql::SqlValue(core::utc_now_text())};
        // The cast to int32_t above wraps for counts over 2147483647, so this test has to stay
        // ahead of execute.
        if (entry.retry_count > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
          return std::unexpected(DlqError::storage("insert failed: retry_count does not fit the column"));
        }
        if (auto done = pool.execute(insert_sql(), params); !done) {
          return std::unexpected(failed("insert failed: ", done.error()));
        }
        return {};
      });
  auto waiting = finish<void>(std::move(pending));
  co_return co_await std::move(waiting);
}

// On PostgreSQL, SKIP LOCKED passes over a row that another consumer is taking, so an empty result
// can also mean that the remaining rows are locked.
DeadLetterQueue::Op<std::optional<DeadLetterEntry>> PostgresDlq::do_pop() {
  auto pending = core::async::run_blocking([pool = pool_, pg = is_postgres_]() mutable {
    return pg ? take_postgres(pool, kPopPostgres, "atomic pop failed: ", std::nullopt)
              : take_sqlite(pool, kPopSelectSqlite, std::nullopt);
  });
  auto waiting = finish<std::optional<DeadLetterEntry>>(std::move(pending));
  co_return co_await std::move(waiting);
}

// Removes nothing, so another worker may take these entries before the caller acts on them. One
// row that fails to decode fails the whole call.
DeadLetterQueue::Op<std::vector<DeadLetterEntry>> PostgresDlq::do_peek(std::size_t limit) {
  auto pending = core::async::run_blocking(
      [pool = pool_, pg = is_postgres_, limit]() mutable -> Result<std::vector<DeadLetterEntry>> {
        // LIMIT is bound as a signed 64-bit value. Uncapped, the largest 64-bit size_t would
        // become -1, which SQLite takes as no limit and PostgreSQL rejects.
        const auto bound = static_cast<std::int64_t>(
            std::min<std::size_t>(limit, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
        auto rows = pool.query(peek_sql(pg), {sql::SqlValue(bound)});
        if (!rows) return std::unexpected(failed("peek failed: ", rows.error()));
        std::vector<DeadLetterEntry> out;
        out.reserve(rows->size());
        for (const auto& row : *rows) {
          auto entry = decode(row);
          if (!entry) return std::unexpected(std::move(entry.error()));
          out.push_back(std::move(*entry));
        }
        return out;
      });
  auto waiting = finish<std::vector<DeadLetterEntry>>(std::move(pending));
  co_return co_await std::move(waiting);
}

DeadLetterQueue::Op<std::size_t> PostgresDlq::do_len() {
  auto pending = core::async::run_blocking([pool = pool_]() mutable { return count(pool); });
  auto waiting = finish<std::size_t>(std::move(pending));
  co_return co_await std::move(waiting);
}

// Uses the same two helpers as do_pop, but with a statement that selects by id. An id that matches
// no row gives nullopt, not an error.
DeadLetterQueue::Op<std::optional<DeadLetterEntry>> PostgresDlq::do_remove(std::string id) {
  auto pending = core::async::run_blocking([pool = pool_, pg = is_postgres_, id = std::move(id)]() mutable {
    return pg ? take_postgres(pool, kRemovePostgres, "atomic remove failed: ", std::move(id))
              : take_sqlite(pool, kRemoveSelectSqlite, std::move(id));
  });
  auto waiting = finish<std::optional<DeadLetterEntry>>(std::move(pending));
  co_return co_await std::move(waiting);
}

}  // namespace rudivir::stores
