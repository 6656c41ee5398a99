/*
 * Keeps leases as rows of a PostgreSQL table, so processes sharing the database exclude each
 * other. Each operation hands a blocking lambda to the pool through on_blocking_pool, and finish
 * turns the outcome into a lock result. The SQL itself decides who owns a key: acquire takes a row
 * that is absent or expired, while extend and release match key, fence and holder. The sequence,
 * table and index must exist first, which open ensures before it returns a lock. Expiry follows
 * the database's clock, so the clocks of the clients do not matter.
 */
#include "task_queue/sqlx_distributed_lock.h"

#include <limits>
#include <type_traits>
#include <utility>

#include "core/async/blocking_pool.h"
#include "sql/log_safe_error.h"
#include "sql/schema_statement.h"

namespace rudivir::task_queue {

struct SqlxDistributedLock::State {
  explicit State(sql::Pool p) : pool(std::move(p)) {}
  sql::Pool pool;
};

namespace {

template <typename T>
using Result = std::expected<T, DistributedLockError>;

// One statement, so two callers cannot both take an expired key. When the row is still live the
// WHERE fails and no row comes back. Fences rise but may skip numbers, because the insert draws
// one before the conflict is found: it may draw 5, hit an expired row, and draw 6 for the lease.
constexpr std::string_view kTryAcquire =
    "INSERT INTO _rudivir_locks (lock_key, fence, holder, expires_at) "
    "VALUES ($1, nextval('_rudivir_lock_fence'), $2, now() + ($3 * INTERVAL '1 millisecond')) "
    "ON CONFLICT (lock_key) DO UPDATE SET fence = nextval('_rudivir_lock_fence'), holder = EXCLUDED.holder, "
    "expires_at = EXCLUDED.expires_at WHERE _rudivir_locks.expires_at < now() RETURNING fence";
// Does not test expires_at: an expired lease can still be extended as long as no other caller has
// taken the key.
constexpr std::string_view kExtend =
    "UPDATE _rudivir_locks SET expires_at = now() + ($1 * INTERVAL '1 millisecond') "
    "WHERE lock_key = $2 AND fence = $3 AND holder = $4";
constexpr std::string_view kRelease = "DELETE FROM _rudivir_locks WHERE lock_key = $1 AND fence = $2 AND holder = $3";
// The counter lives outside the table, so fences keep rising for a key even after a release has
// deleted its row.
constexpr std::string_view kCreateSequence = "CREATE SEQUENCE IF NOT EXISTS _rudivir_lock_fence";
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS _rudivir_locks ("
    "lock_key TEXT PRIMARY KEY, "
    "fence BIGINT NOT NULL, "
    "holder TEXT NOT NULL, "
    "expires_at TIMESTAMPTZ NOT NULL)";
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_rudivir_locks_expires_at ON _rudivir_locks(expires_at)";

std::unexpected<DistributedLockError> database(const sql::SqlError& error) {
  return std::unexpected(DistributedLockError::database(sql::log_safe_error(error)));
}

// The step text must end with its own separator, since the driver's text is appended directly.
std::unexpected<DistributedLockError> schema(std::string_view step, const sql::SqlError& error) {
  return std::unexpected(DistributedLockError::schema_migration(std::string(step) + sql::log_safe_error(error)));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Awaits a blocking call; a wait that did not complete (cancelled, pool shut
// down) is reported, though the call itself may still finish.
template <typename T>
LockOp<T> finish(boost::asio::awaitable<std::expected<Result<T>, core::async::AsyncError>> pending) {
  auto done = co_await std::move(pending);
  if (!done) {
    co_return std::unexpected(DistributedLockError::interrupted(std::string(done.error().message())));
  }
  co_return std::move(*done);
}

// Runs `fn` (which returns a Result) on the blocking pool. Not a coroutine: `fn`
// is handed over before anything suspends.
template <typename F>
auto on_blocking_pool(F fn) {
  using R = std::invoke_result_t<F&>;
  return finish<typename R::value_type>(core::async::run_blocking(std::move(fn)));
}

}  // namespace

SqlxDistributedLock::SqlxDistributedLock(sql::Pool pool) : state_(std::make_shared<State>(std::move(pool))) {}

// The lock is handed out only once its schema is in place; a failure there is returned and the new
// object dropped.
LockOp<std::shared_ptr<SqlxDistributedLock>> SqlxDistributedLock::open(sql::Pool pool) {
  auto lock = std::make_shared<SqlxDistributedLock>(std::move(pool));
  auto ensuring = lock->ensure_schema();
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  co_return lock;
}

const sql::Pool& SqlxDistributedLock::pool() const noexcept { return state_->pool; }

std::int64_t SqlxDistributedLock::ttl_millis(core::Duration ttl) noexcept {
  const unsigned __int128 ms = ttl.as_millis();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Saturates at the largest int64 instead of wrapping, since a wrapped value could turn negative
  // and put the expiry in the past.
  return ms > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<std::int64_t>(ms);
}

LockOp<void> SqlxDistributedLock::do_ensure_schema() {
  // Captures the shared state, not `this`: the call may outlive an abandoned wait and the lock
  // object, and the copy keeps the pool alive until it ends.
  return on_blocking_pool([state = state_]() -> Result<void> {
    {
      auto conn = state->pool.acquire();
      if (!conn) return schema("failed to acquire connection for backend detection: ", conn.error());
      if (!equals_ignoring_ascii_case(conn->backend_name(), "postgresql")) {
        return std::unexpected(
            DistributedLockError::backend_unsupported("SqlxDistributedLock supports PostgreSQL only in v1"));
      }
    }  // the connection goes back before the statements run
    struct Step {
      std::string_view sql;
      std::string_view failure;
    };
    // The table comes before its index. Each statement tolerates an existing object, so a run that
    // stopped halfway can be repeated from the start.
    const Step steps[] = {
        {kCreateSequence, "failed to create fence sequence: "},
        {kCreateTable, "failed to create locks table: "},
        {kCreateIndex, "failed to create expires_at index: "},
    };
    for (const Step& step : steps) {
      if (auto done = sql::execute_schema_statement(state->pool, step.sql); !done) {
        return schema(step.failure, done.error());
      }
    }
    return {};
  });
}

LockOp<std::optional<Lease>> SqlxDistributedLock::do_try_acquire(std::string key, core::Duration ttl) {
  // If the wait is abandoned, the insert may still take effect. No caller then has the lease, and
  // the key becomes free only when its ttl runs out.
  return on_blocking_pool([state = state_, key = std::move(key), ttl]() mutable -> Result<std::optional<Lease>> {
    auto holder = new_lock_holder();
    if (!holder) return std::unexpected(std::move(holder.error()));
    auto rows = state->pool.query(kTryAcquire, {sql::SqlValue(key), sql::SqlValue(*holder), sql::SqlValue(ttl_millis(ttl))});
    if (!rows) return database(rows.error());
    // No row means that another lease is still live, which is a normal outcome and not an error.
    if (rows->empty()) return std::optional<Lease>();
    auto fence = rows->front().get_i64("fence");
    if (!fence) return database(fence.error());
    return std::optional<Lease>(Lease{std::move(key), *fence, std::move(*holder)});
  });
}

LockOp<Lease> SqlxDistributedLock::do_extend(Lease lease, core::Duration ttl) {
  return on_blocking_pool([state = state_, lease = std::move(lease), ttl]() mutable -> Result<Lease> {
    auto changed = state->pool.execute(kExtend, {sql::SqlValue(ttl_millis(ttl)), sql::SqlValue(lease.key),
                                                 sql::SqlValue(lease.fence), sql::SqlValue(lease.holder)});
    if (!changed) return database(changed.error());
    // lock_key is the primary key, so the count is 0 or 1. Zero means the row is gone or carries a
    // later fence and holder.
    if (*changed == 0) return std::unexpected(DistributedLockError::stale_lease(std::move(lease.key), lease.fence));
    // The same lease goes back with its fence unchanged; only the expiry in the table has moved.
    return std::move(lease);
  });
}

LockOp<void> SqlxDistributedLock::do_release(Lease lease) {
  return on_blocking_pool([state = state_, lease = std::move(lease)]() mutable -> Result<void> {
    auto deleted =
        state->pool.execute(kRelease, {sql::SqlValue(lease.key), sql::SqlValue(lease.fence), sql::SqlValue(lease.holder)});
    if (!deleted) return database(deleted.error());
    // A second release of the same lease ends here, because the first one deleted the row.
    if (*deleted == 0) return std::unexpected(DistributedLockError::stale_lease(std::move(lease.key), lease.fence));
    return {};
  });
}

}  // namespace rudivir::task_queue
