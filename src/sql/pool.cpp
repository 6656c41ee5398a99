#include "sql/pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "sql/internal/driver.h"

namespace rudivir::sql::internal {

struct PoolShared {
  ConnectionUrl url;
  PoolOptions options;
  std::string memory_name;  // SQLite in-memory databases only
  ConnectionPtr keeper;     // holds a shared in-memory database open

  mutable std::mutex mu;
  std::condition_variable cv;
  struct Idle {
    ConnectionPtr conn;
    std::chrono::steady_clock::time_point since;
  };
  std::deque<Idle> idle;
  std::size_t open = 0;  // leased + idle + being opened
  bool closed = false;

  std::expected<ConnectionPtr, SqlError> connect() const {
    switch (url.backend) {
      case Backend::Sqlite: return open_sqlite(url, options, memory_name);
      case Backend::Postgres: return open_postgres(url, options);
      case Backend::MySql: return open_mysql(url, options);
    }
    return std::unexpected(SqlError(SqlErrorKind::Config, url.backend, "unknown back end"));
  }

  // Gives a connection back, or drops it when it is broken, still inside a
  // transaction that cannot be rolled back, its session cannot be reset, or the
  // pool is closed. Closing happens outside the lock: it may talk to the server.
  void give_back(ConnectionPtr conn) noexcept {
    if (conn && !conn->broken() && conn->in_transaction()) {
      if (!conn->execute_batch("ROLLBACK") || conn->in_transaction()) conn.reset();
    }
    // A setting one borrower made (a tenant's role or search path, say) must not
    // reach the next.
    if (conn && !conn->broken() && !conn->reset_session()) conn.reset();
    bool keep = conn && !conn->broken();
    {
      std::lock_guard lock(mu);
      if (keep && !closed) {
        idle.push_back(Idle{std::move(conn), std::chrono::steady_clock::now()});
      } else {
        --open;
      }
    }
    cv.notify_one();
    conn.reset();
  }

  void drop_one() noexcept {
    {
      std::lock_guard lock(mu);
      --open;
    }
    cv.notify_one();
  }
};

}  // namespace rudivir::sql::internal

namespace rudivir::sql {

using internal::ConnectionPtr;
using internal::PoolShared;

namespace {

SqlError released_error(Backend b) {
  return SqlError(SqlErrorKind::Usage, b, "the connection was already released");
}

SqlError finished_error(Backend b) {
  return SqlError(SqlErrorKind::Usage, b, "the transaction is already finished");
}

// The C APIs stop at a NUL: the rest of the statement would be dropped silently.
std::expected<void, SqlError> check_text(Backend b, std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos)
    return std::unexpected(SqlError(SqlErrorKind::Usage, b, "the statement text contains a NUL byte"));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// PooledConnection

PooledConnection::PooledConnection(std::shared_ptr<PoolShared> pool, ConnectionPtr conn) noexcept
    : backend_(pool->url.backend), pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : backend_(o.backend_), pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    release();
    backend_ = o.backend_;
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() noexcept {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
  pool_.reset();
  conn_.reset();
}

void PooledConnection::discard() noexcept {
  if (!pool_ || !conn_) return;
  conn_.reset();
  pool_->drop_one();
  pool_.reset();
}


std::expected<std::uint64_t, SqlError> PooledConnection::execute(std::string_view sql, Params params) {
  if (!conn_) return std::unexpected(released_error(backend()));
  if (auto r = check_text(backend(), sql); !r) return std::unexpected(std::move(r.error()));
  return conn_->execute(sql, params);
}

std::expected<Rows, SqlError> PooledConnection::query(std::string_view sql, Params params) {
  if (!conn_) return std::unexpected(released_error(backend()));
  if (auto r = check_text(backend(), sql); !r) return std::unexpected(std::move(r.error()));
  return conn_->query(sql, params);
}

std::expected<void, SqlError> PooledConnection::execute_batch(std::string_view sql) {
  if (!conn_) return std::unexpected(released_error(backend()));
  if (auto r = check_text(backend(), sql); !r) return std::unexpected(std::move(r.error()));
  return conn_->execute_batch(sql);
}

std::expected<void, SqlError> PooledConnection::start(TxMode mode) {
  if (!conn_) return std::unexpected(released_error(backend()));
  if (conn_->in_transaction())
    return std::unexpected(SqlError(SqlErrorKind::Usage, backend(), "a transaction is already open"));
  std::string_view stmt = mode == TxMode::Immediate && backend() == Backend::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN";
  return conn_->execute_batch(stmt);
}

std::expected<Transaction, SqlError> PooledConnection::begin(TxMode mode) {
  if (auto r = start(mode); !r) return std::unexpected(std::move(r.error()));
  return Transaction(*this);
}

// ---------------------------------------------------------------------------
// Transaction

Transaction::~Transaction() {
  if (!conn_ || !conn_->conn_) return;
  // A failed rollback leaves the connection in an unknown state: drop it.
  if (!conn_->conn_->execute_batch("ROLLBACK") || conn_->conn_->in_transaction()) conn_->discard();
}

void Transaction::finish() noexcept {
  conn_ = nullptr;
  owned_.reset();  // back to the pool
}

std::expected<std::uint64_t, SqlError> Transaction::execute(std::string_view sql, Params params) {
  if (!conn_) return std::unexpected(finished_error(backend_));
  return conn_->execute(sql, params);
}

std::expected<Rows, SqlError> Transaction::query(std::string_view sql, Params params) {
  if (!conn_) return std::unexpected(finished_error(backend_));
  return conn_->query(sql, params);
}

std::expected<void, SqlError> Transaction::commit() {
  if (!conn_) return std::unexpected(finished_error(backend_));
  if (!conn_->conn_) return std::unexpected(released_error(conn_->backend()));
  if (conn_->conn_->transaction_failed()) {
    if (auto r = rollback(); !r) return r;
    return std::unexpected(SqlError(SqlErrorKind::Other, backend_,
                                    "the transaction was rolled back because a statement in it failed"));
  }
  auto r = conn_->conn_->execute_batch("COMMIT");
  if (!r) return r;
  finish();
  return {};
}

std::expected<void, SqlError> Transaction::rollback() {
  if (!conn_) return std::unexpected(finished_error(backend_));
  if (!conn_->conn_) return std::unexpected(released_error(conn_->backend()));
  auto r = conn_->conn_->execute_batch("ROLLBACK");
  if (!r || conn_->conn_->in_transaction()) conn_->discard();
  finish();
  return r;
}

// ---------------------------------------------------------------------------
// Pool

std::expected<Pool, SqlError> Pool::open(std::string_view url_text, PoolOptions options) {
  auto url = ConnectionUrl::parse(url_text);
  if (!url) return std::unexpected(std::move(url.error()));
  if (options.max_connections == 0)
    return std::unexpected(SqlError(SqlErrorKind::Config, url->backend, "max_connections must be at least 1"));
  auto shared = std::make_shared<PoolShared>();
  shared->url = std::move(*url);
  shared->options = options;
  if (shared->url.backend == Backend::Sqlite && shared->url.memory) {
    static std::atomic<std::uint64_t> counter{0};
    shared->memory_name = fmt::format("/rudivir-memory-{}-{}", static_cast<const void*>(shared.get()),
                                      counter.fetch_add(1));
    auto keeper = shared->connect();
    if (!keeper) return std::unexpected(std::move(keeper.error()));
    shared->keeper = std::move(*keeper);
  }
  auto first = shared->connect();
  if (!first) return std::unexpected(std::move(first.error()));
  shared->idle.push_back(PoolShared::Idle{std::move(*first), std::chrono::steady_clock::now()});
  shared->open = 1;
  return Pool(std::move(shared));
}

Backend Pool::backend() const noexcept { return shared_->url.backend; }
const PoolOptions& Pool::options() const noexcept { return shared_->options; }

std::expected<PooledConnection, SqlError> Pool::acquire() { return acquire(shared_->options.acquire_timeout); }

std::expected<PooledConnection, SqlError> Pool::acquire(std::chrono::milliseconds timeout) {
  auto& s = *shared_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.closed)
      return std::unexpected(SqlError(SqlErrorKind::Connection, s.url.backend, "the connection pool is closed"));
    while (!s.idle.empty()) {
      // Most recently used first: it is the likeliest to be alive and warm.
      PoolShared::Idle entry = std::move(s.idle.back());
      s.idle.pop_back();
      const bool stale = std::chrono::steady_clock::now() - entry.since >= s.options.test_idle_after;
      if (!entry.conn->broken() && !stale) return PooledConnection(shared_, std::move(entry.conn));
      lock.unlock();
      if (!entry.conn->broken() && entry.conn->ping()) return PooledConnection(shared_, std::move(entry.conn));
      entry.conn.reset();
      lock.lock();
      --s.open;
      s.cv.notify_one();
    }
    if (s.open < s.options.max_connections) {
      ++s.open;
      lock.unlock();
      auto conn = s.connect();
      if (!conn) {
        s.drop_one();
        return std::unexpected(std::move(conn.error()));
      }
      return PooledConnection(shared_, std::move(*conn));
    }
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && s.idle.empty() &&
        s.open >= s.options.max_connections && !s.closed)
      return std::unexpected(SqlError(SqlErrorKind::Timeout, s.url.backend,
                                      "pool timed out while waiting for an open connection"));
  }
}

std::expected<std::uint64_t, SqlError> Pool::execute(std::string_view sql, Params params) {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->execute(sql, params);
}

std::expected<Rows, SqlError> Pool::query(std::string_view sql, Params params) {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->query(sql, params);
}

std::expected<void, SqlError> Pool::execute_batch(std::string_view sql) {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->execute_batch(sql);
}

std::expected<Transaction, SqlError> Pool::begin(TxMode mode) {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto r = conn->start(mode); !r) return std::unexpected(std::move(r.error()));
  return Transaction(std::move(*conn));
}

std::size_t Pool::size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->open;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(shared_->mu);
  return shared_->idle.size();
}

void Pool::close() {
  std::deque<PoolShared::Idle> drop;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    shared_->open -= shared_->idle.size();
    drop.swap(shared_->idle);
  }
  shared_->cv.notify_all();
  drop.clear();
}

}  // namespace rudivir::sql
