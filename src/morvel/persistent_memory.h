// Agent memory kept across restarts: the SQLite back-end, the opening of either back-end,
// and the memory that serialises every call to its back-end.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "morvel/agent_memory.h"
#include "morvel/json_memory.h"
#include "morvel/llm/error.h"
#include "morvel/memory_backend.h"
#include "sql/pool.h"

namespace rudivir::morvel {

inline constexpr std::string_view kKvStoreTable =
    "CREATE TABLE IF NOT EXISTS kv_store (\n                    key TEXT PRIMARY KEY,\n"
    "                    value TEXT NOT NULL\n                )";

// One key-value table in a SQLite file (WAL journal), one connection; each value is stored as
// its one-line JSON text. Changes commit statement by statement. The connection stays leased
// between calls (one lease instead of one per statement) and goes back to its pool after a
// failed statement, which then checks it as it checks any returned connection.
class SqliteBackend final : public PersistentBackend {
 public:
  static std::expected<std::unique_ptr<SqliteBackend>, MorvelError> open(std::string path);

  std::string debug_text() const override;
  PersistenceFormat format() const noexcept override { return PersistenceFormat::Sqlite; }
  std::expected<void, MorvelError> set(std::string_view key, core::Value value) override;
  // Absent only when no row holds the key; a database that cannot be read is an error.
  std::expected<std::optional<core::Value>, MorvelError> get(std::string_view key) const override;
  std::expected<void, MorvelError> remove(std::string_view key) override;
  // In ascending byte order.
  std::expected<std::vector<std::string>, MorvelError> keys() const override;
  std::expected<void, MorvelError> clear() override;

 private:
  SqliteBackend(std::string path, sql::Pool pool) : path_(std::move(path)), pool_(std::move(pool)) {}

  // Runs `statement` on the leased connection (leasing it first when none is held), one
  // caller at a time.
  template <typename Statement>
  auto on_connection(Statement&& statement) const -> decltype(statement(std::declval<sql::PooledConnection&>()));

  std::string path_;
  mutable sql::Pool pool_;
  mutable std::mutex lease_mutex_;
  mutable std::optional<sql::PooledConnection> lease_;
};

std::expected<std::unique_ptr<PersistentBackend>, MorvelError> open_persistent_memory(std::string path,
                                                                                     PersistenceFormat format);

// One back-end behind one exclusive lock, held across its file or database I/O, which runs
// on the awaiting thread. Results pass through unchanged; once an exception left a back-end
// call, every operation fails with the lock-poisoned error.
class PersistentMemory final : public AgentMemory {
 public:
  explicit PersistentMemory(std::unique_ptr<PersistentBackend> backend) : backend_(std::move(backend)) {}

  PersistenceFormat format() const noexcept { return format_; }
  // store and retrieve on the calling thread, for callers outside any coroutine: the
  // back-end's work blocks the caller either way.
  std::expected<void, MorvelError> store_now(std::string_view key, core::Value value);
  std::expected<std::optional<core::Value>, MorvelError> retrieve_now(std::string_view key);
  Result<void> store(std::string key, core::Value value) override;
  Result<std::optional<core::Value>> retrieve(std::string key) override;
  Result<void> remove(std::string key) override;
  Result<std::vector<std::string>> keys() override;
  Result<void> clear() override;

 private:
  PoisonableMutex lock_;
  std::unique_ptr<PersistentBackend> backend_;
  PersistenceFormat format_ = backend_->format();
};

}  // namespace rudivir::morvel
