/*
 * Stores agent memory as rows of one SQLite table, or leaves it to the JSON back-end, behind one
 * interface. A value goes in as JSON text and is parsed again on the way out, so a read can fail
 * at the query, at the column or at the parse, each with its own message. SQLite statements pass
 * through on_connection, which relies on the table that open creates before the object exists.
 * PersistentMemory takes its own lock first and the SQLite back-end then takes lease_mutex_ inside
 * it; keep that order in new code.
 */
#include "morvel/persistent_memory.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/unicode_case.h"

namespace rudivir::morvel {

namespace {

// The debug form adds the quotes and escapes what is inside, so a key holding a quote or a line
// break stays readable in a one-line message.
std::string quoted(std::string_view text) { return fmt::format("{:?}", text); }

MorvelError memory_error(std::string text) { return MorvelError::memory(std::move(text)); }

}  // namespace

std::expected<PersistenceFormat, MorvelError> parse_persistence_format(std::string_view text) {
  // Case is ignored: "SQLite" becomes "sqlite" and matches. If lowering fails, the text is
  // compared as given. The error below shows the lowered text, so "XML" is reported as "xml".
  std::string lower = core::unicode_to_lower(text).value_or(std::string(text));
  if (lower == "json") return PersistenceFormat::Json;
  if (lower == "sqlite") return PersistenceFormat::Sqlite;
  return std::unexpected(
      memory_error(fmt::format("unknown storage format: {}; expected \"json\" or \"sqlite\"", quoted(lower))));
}

std::expected<std::unique_ptr<SqliteBackend>, MorvelError> SqliteBackend::open(std::string path) {
  sql::PoolOptions options;
  // The lease that on_connection keeps takes up this whole pool, so new code must go through
  // on_connection rather than acquire from pool_ itself.
  options.max_connections = 1;
  options.min_connections = 1;
  auto pool = sql::Pool::open("sqlite:" + path, options);
  if (!pool) {
    return std::unexpected(
        memory_error(fmt::format("failed to open SQLite memory at {}: {}", path, pool.error().message())));
  }
  if (auto wal = pool->execute_batch("PRAGMA journal_mode=WAL;"); !wal) {
    return std::unexpected(memory_error(fmt::format("failed to set WAL mode: {}", wal.error().message())));
  }
  // Rows of an earlier run survive, because the table is created only when it does not exist yet.
  if (auto table = pool->execute_batch(kKvStoreTable); !table) {
    return std::unexpected(memory_error(fmt::format("failed to create kv_store table: {}", table.error().message())));
  }
  // The constructor is private, which rules out make_unique. The path is moved only here because
  // the messages above still need it.
  return std::unique_ptr<SqliteBackend>(new SqliteBackend(std::move(path), std::move(*pool)));
}

// The return type is whatever the statement returns, so a failed lease has to fit the same error
// type as a failed statement.
template <typename Statement>
auto SqliteBackend::on_connection(Statement&& statement) const
    -> decltype(statement(std::declval<sql::PooledConnection&>())) {
  // Held until the statement has finished, not just while leasing, since callers share the one
  // connection. A statement must not call on_connection again: this mutex is not recursive.
  std::lock_guard lock(lease_mutex_);
  if (!lease_) {
    auto leased = pool_.acquire();
    if (!leased) return std::unexpected(std::move(leased.error()));
    lease_.emplace(std::move(*leased));
  }
  auto result = statement(*lease_);
  // Nothing is retried. The caller gets the failure and the next call leases again.
  if (!result) lease_.reset();
  return result;
}

std::string SqliteBackend::debug_text() const {
  return fmt::format("SqliteBackend {{ path: {}, conn: Connection }}", quoted(path_));
}

std::expected<void, MorvelError> SqliteBackend::set(std::string_view key, core::Value value) {
  std::string text = core::to_json(value);
  // The parameters own their text, and the lambda may refer to them because it runs before
  // on_connection returns.
  const sql::SqlValue params[] = {sql::SqlValue(std::string(key)), sql::SqlValue(std::move(text))};
  auto done = on_connection([&](sql::PooledConnection& conn) {
    return conn.execute("INSERT OR REPLACE INTO kv_store (key, value) VALUES (?1, ?2)", params);
  });
  if (!done) {
    return std::unexpected(
        memory_error(fmt::format("failed to store key {} in SQLite: {}", quoted(key), done.error().message())));
  }
  return {};
}

std::expected<std::optional<core::Value>, MorvelError> SqliteBackend::get(std::string_view key) const {
  const sql::SqlValue params[] = {sql::SqlValue(std::string(key))};
  auto rows = on_connection(
      [&](sql::PooledConnection& conn) { return conn.query("SELECT value FROM kv_store WHERE key = ?1", params); });
  if (!rows) {
    return std::unexpected(
        memory_error(fmt::format("failed to read key {} from SQLite: {}", quoted(key), rows.error().message())));
  }
  // No row means absent; a stored JSON null is a row and comes back as a present value.
  if (rows->empty()) return std::nullopt;
  auto text = (*rows)[0].get_text(std::size_t{0});
  if (!text) {
    return std::unexpected(
        memory_error(fmt::format("failed to read key {} from SQLite: {}", quoted(key), text.error().message())));
  }
  auto value = core::read_json_value(*text);
  if (!value) {
    return std::unexpected(memory_error(
        fmt::format("failed to deserialize value for key {}: {}", quoted(key), value.error().to_string())));
  }
  return std::move(*value);
}

// Removing a key that has no row succeeds, as the number of deleted rows is not looked at.
std::expected<void, MorvelError> SqliteBackend::remove(std::string_view key) {
  const sql::SqlValue params[] = {sql::SqlValue(std::string(key))};
  auto done = on_connection(
      [&](sql::PooledConnection& conn) { return conn.execute("DELETE FROM kv_store WHERE key = ?1", params); });
  if (!done) {
    return std::unexpected(
        memory_error(fmt::format("failed to delete key {} from SQLite: {}", quoted(key), done.error().message())));
  }
  return {};
}

std::expected<std::vector<std::string>, MorvelError> SqliteBackend::keys() const {
  auto rows = on_connection([](sql::PooledConnection& conn) { return conn.query("SELECT key FROM kv_store ORDER BY key"); });
  if (!rows) return std::unexpected(memory_error(fmt::format("failed to query keys: {}", rows.error().message())));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    // One key that cannot be read fails the whole call; no partial list is returned.
    auto key = (*rows)[i].get_text(std::size_t{0});
    if (!key) return std::unexpected(memory_error(fmt::format("failed to collect keys: {}", key.error().message())));
    out.push_back(std::move(*key));
  }
  return out;
}

// Deletes the rows but keeps the table, so set works again straight away.
std::expected<void, MorvelError> SqliteBackend::clear() {
  if (auto done = on_connection([](sql::PooledConnection& conn) { return conn.execute("DELETE FROM kv_store"); });
      !done) {
    return std::unexpected(memory_error(fmt::format("failed to clear kv_store: {}", done.error().message())));
  }
  return {};
}

std::expected<std::unique_ptr<PersistentBackend>, MorvelError> open_persistent_memory(std::string path,
                                                                                     PersistenceFormat format) {
  if (format == PersistenceFormat::Sqlite) {
    auto backend = SqliteBackend::open(std::move(path));
    if (!backend) return std::unexpected(std::move(backend.error()));
    return std::unique_ptr<PersistentBackend>(std::move(*backend));
  }
  auto backend = std::make_unique<JsonBackend>(std::move(path));
  // The JSON back-end is loaded before it is handed out, so a load error surfaces here, unchanged,
  // and not at the first read.
  if (auto loaded = backend->load(); !loaded) return std::unexpected(std::move(loaded.error()));
  return std::unique_ptr<PersistentBackend>(std::move(backend));
}

std::expected<void, MorvelError> PersistentMemory::store_now(std::string_view key, core::Value value) {
  return under_memory_lock(lock_, [&] { return backend_->set(key, std::move(value)); });
}

std::expected<std::optional<core::Value>, MorvelError> PersistentMemory::retrieve_now(std::string_view key) {
  return under_memory_lock(lock_, [&] { return backend_->get(key); });
}

// The key is taken by value so that it lives in the coroutine frame; the view passed on stays
// valid even if the caller's string is gone.
AgentMemory::Result<void> PersistentMemory::store(std::string key, core::Value value) {
  co_return store_now(key, std::move(value));
}

AgentMemory::Result<std::optional<core::Value>> PersistentMemory::retrieve(std::string key) {
  co_return retrieve_now(key);
}

// There is no co_await inside the locked call, so the lock is not held across a suspension.
AgentMemory::Result<void> PersistentMemory::remove(std::string key) {
  co_return under_memory_lock(lock_, [&] { return backend_->remove(key); });
}

AgentMemory::Result<std::vector<std::string>> PersistentMemory::keys() {
  co_return under_memory_lock(lock_, [&] { return backend_->keys(); });
}

AgentMemory::Result<void> PersistentMemory::clear() {
  co_return under_memory_lock(lock_, [&] { return backend_->clear(); });
}

}  // namespace rudivir::morvel
