#include "stores/sqlite_checkpoint_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/async/blocking_pool.h"
#include "core/durability/utc_text.h"
#include "stores/internal/blocking_op.h"

namespace rudivir::stores {

namespace {

using core::DurabilityError;

template <typename T>
using Result = std::expected<T, DurabilityError>;

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS workflow_checkpoints (\n"
    "    checkpoint_id TEXT PRIMARY KEY,\n"
    "    run_id TEXT NOT NULL,\n"
    "    data BLOB NOT NULL,\n"
    "    created_at TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_checkpoints_run_id\n"
    "    ON workflow_checkpoints(run_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_checkpoints_created_at\n"
    "    ON workflow_checkpoints(created_at);";
constexpr std::string_view kSave =
    "INSERT OR REPLACE INTO workflow_checkpoints (checkpoint_id, run_id, data, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kLoad = "SELECT data FROM workflow_checkpoints WHERE checkpoint_id = ?1";
// A replaced row gets a new rowid, so within one second the record saved last wins.
constexpr std::string_view kLoadLatest =
    "SELECT data FROM workflow_checkpoints\n"
    "WHERE run_id = ?1\n"
    "ORDER BY created_at DESC, rowid DESC\n"
    "LIMIT 1";
constexpr std::string_view kListIncomplete = "SELECT data FROM workflow_checkpoints ORDER BY created_at DESC";
constexpr std::string_view kDelete = "DELETE FROM workflow_checkpoints WHERE checkpoint_id = ?1";
constexpr std::string_view kDeleteRun = "DELETE FROM workflow_checkpoints WHERE run_id = ?1";
constexpr std::string_view kGc = "DELETE FROM workflow_checkpoints WHERE created_at < ?1";

DurabilityError storage(std::string_view prefix, const sql::SqlError& error) {
  return DurabilityError::storage(std::string(prefix) + error.message());
}

using internal::finish;

// The path as a URL of the SQL client: bytes that the URL reader would take as
// syntax (%, ?, #) and control bytes travel percent-encoded, so a NUL is refused
// by the reader instead of cutting the path short.
std::string sqlite_url(std::string_view path) {
  if (path == ":memory:") return "sqlite::memory:";
  std::string url = "sqlite://";
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '%' || c == '?' || c == '#') {
      fmt::format_to(std::back_inserter(url), "%{:02X}", c);
    } else {
      url.push_back(static_cast<char>(c));
    }
  }
  return url;
}

// Owner read and write only, for the file and the log files beside it; a path
// that is not a regular file is left alone and failures are ignored.
void restrict_mode(const std::string& path) {
  // Through a descriptor opened without following links: a link planted at one of
  // these names must not hand its target's mode over.
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, 0600);
    ::close(fd);
  }
}

Result<WorkflowCheckpoint> decode(const sql::Row& row) {
  auto cell = row.at("data");
  if (!cell) return std::unexpected(storage("column read failed: ", cell.error()));
  const sql::Blob* blob = (*cell)->if_blob();
  if (!blob) {
    return std::unexpected(DurabilityError::storage(
        fmt::format("column read failed: column data holds {}, expected a blob", sql::sql_type_name((*cell)->type()))));
  }
  auto checkpoint = WorkflowCheckpoint::from_json(
      std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
  if (!checkpoint) return std::unexpected(DurabilityError::serialization(checkpoint.error().to_string()));
  return std::move(*checkpoint);
}

Result<sql::Rows> read(sql::Pool& pool, std::string_view statement, std::optional<std::string> key) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(storage("prepare failed: ", conn.error()));
  auto rows = key ? conn->query(statement, {sql::SqlValue(*key)}) : conn->query(statement);
  if (!rows) return std::unexpected(storage("query failed: ", rows.error()));
  return std::move(*rows);
}

Result<std::optional<WorkflowCheckpoint>> read_one(sql::Pool& pool, std::string_view statement, std::string key) {
  auto rows = read(pool, statement, std::move(key));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  auto checkpoint = decode(rows->front());
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  return std::optional<WorkflowCheckpoint>(std::move(*checkpoint));
}

Result<std::size_t> delete_rows(sql::Pool& pool, std::string_view statement, std::string_view prefix, const std::string& key) {
  auto done = pool.execute(statement, {sql::SqlValue(key)});
  if (!done) return std::unexpected(storage(prefix, done.error()));
  return static_cast<std::size_t>(*done);
}

}  // namespace

std::expected<std::shared_ptr<SqliteCheckpointStore>, DurabilityError> SqliteCheckpointStore::open(std::string_view path) {
  const std::string url = sqlite_url(path);
  auto parsed = sql::ConnectionUrl::parse(url);
  if (!parsed || parsed->backend != sql::Backend::Sqlite) {
    return std::unexpected(DurabilityError::storage(
        "failed to open SQLite database: " + (parsed ? std::string("not a SQLite path") : parsed.error().message())));
  }
  // One connection: operations on one store run one at a time.
  auto pool = sql::Pool::open(url, sql::PoolOptions{.max_connections = 1});
  if (!pool) return std::unexpected(storage("failed to open SQLite database: ", pool.error()));
  if (auto wal = pool->query("PRAGMA journal_mode=WAL;"); !wal) {
    return std::unexpected(storage("failed to set WAL mode: ", wal.error()));
  }
  if (auto created = pool->execute_batch(kSchema); !created) {
    return std::unexpected(storage("failed to create checkpoint table: ", created.error()));
  }
  if (!parsed->memory) restrict_mode(parsed->path);
  return std::shared_ptr<SqliteCheckpointStore>(new SqliteCheckpointStore(std::move(*pool)));
}

DurabilityOp<std::string> SqliteCheckpointStore::do_save(WorkflowCheckpoint checkpoint) {
  auto json = checkpoint.to_storable_json();
  if (!json) co_return std::unexpected(std::move(json.error()));
  auto pending = core::async::run_blocking(
      [pool = pool_, cp = std::move(checkpoint), json = std::move(*json)]() mutable -> Result<std::string> {
        auto done = pool.execute(kSave, {sql::SqlValue(cp.checkpoint_id), sql::SqlValue(cp.run_id),
                                         sql::SqlValue::blob(json), sql::SqlValue(cp.created_at)});
        if (!done) return std::unexpected(storage("insert failed: ", done.error()));
        return std::move(cp.checkpoint_id);
      });
  auto waiting = finish<std::string>(std::move(pending));
  co_return co_await std::move(waiting);
}

DurabilityOp<std::optional<WorkflowCheckpoint>> SqliteCheckpointStore::do_load(std::string checkpoint_id) {
  auto pending = core::async::run_blocking(
      [pool = pool_, id = std::move(checkpoint_id)]() mutable { return read_one(pool, kLoad, std::move(id)); });
  auto waiting = finish<std::optional<WorkflowCheckpoint>>(std::move(pending));
  co_return co_await std::move(waiting);
}

DurabilityOp<std::optional<WorkflowCheckpoint>> SqliteCheckpointStore::do_load_latest(std::string run_id) {
  auto pending = core::async::run_blocking(
      [pool = pool_, id = std::move(run_id)]() mutable { return read_one(pool, kLoadLatest, std::move(id)); });
  auto waiting = finish<std::optional<WorkflowCheckpoint>>(std::move(pending));
  co_return co_await std::move(waiting);
}

DurabilityOp<std::vector<WorkflowCheckpoint>> SqliteCheckpointStore::do_list_incomplete() {
  auto pending = core::async::run_blocking([pool = pool_]() mutable -> Result<std::vector<WorkflowCheckpoint>> {
    auto rows = read(pool, kListIncomplete, std::nullopt);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<WorkflowCheckpoint> out;
    for (const auto& row : *rows) {
      auto checkpoint = decode(row);
      if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
      if (checkpoint->is_incomplete()) out.push_back(std::move(*checkpoint));
    }
    return out;
  });
  auto waiting = finish<std::vector<WorkflowCheckpoint>>(std::move(pending));
  co_return co_await std::move(waiting);
}

DurabilityOp<void> SqliteCheckpointStore::do_delete(std::string checkpoint_id) {
  auto pending = core::async::run_blocking([pool = pool_, id = std::move(checkpoint_id)]() mutable -> Result<void> {
    auto done = delete_rows(pool, kDelete, "delete failed: ", id);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
  auto waiting = finish<void>(std::move(pending));
  co_return co_await std::move(waiting);
}

DurabilityOp<std::size_t> SqliteCheckpointStore::do_delete_run(std::string run_id) {
  auto pending = core::async::run_blocking(
      [pool = pool_, id = std::move(run_id)]() mutable { return delete_rows(pool, kDeleteRun, "delete_run failed: ", id); });
  auto waiting = finish<std::size_t>(std::move(pending));
  co_return co_await std::move(waiting);
}

DurabilityOp<std::size_t> SqliteCheckpointStore::do_gc(std::uint64_t max_age_secs) {
  auto pending = core::async::run_blocking([pool = pool_, cutoff = core::utc_cutoff_text(max_age_secs)]() mutable {
    return delete_rows(pool, kGc, "gc delete failed: ", cutoff);
  });
  auto waiting = finish<std::size_t>(std::move(pending));
  co_return co_await std::move(waiting);
}

}  // namespace rudivir::stores
