// Pool: a thread-safe pool of connections to one database URL, with a maximum
// size and an acquire time-out; PooledConnection: the RAII lease that gives a
// connection back on destruction (a broken one is discarded); Transaction: the
// RAII guard that rolls back unless committed.
//
// Every call blocks its thread while the database works; the pool's lock is
// never held across a driver call. Parameters are always bound, never spliced
// into the statement text. Placeholders are the back end's own: $1, $2, ... on
// PostgreSQL; ? on MariaDB; ?, ?NNN or $N on SQLite (where $N binds the N-th
// parameter, so statements written for PostgreSQL run unchanged).
//
// Each connection caches its prepared statements by text (SQLite; MariaDB for
// statements without a result set); PostgreSQL statements travel unnamed in
// one round trip.
//
// SQLite connections need no worker thread of their own: a connection is opened
// in multi-thread mode and used by one lease holder at a time, whichever thread
// that is. File databases run in WAL mode with a busy time-out; a new database
// file is created with mode 0600 (its -wal and -shm files inherit it).
// sqlite::memory: gives each pool one private in-memory database shared by all
// of its connections (kept alive by the pool as long as the pool lives).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/backend.h"
#include "sql/error.h"
#include "sql/rows.h"
#include "sql/url.h"
#include "sql/value.h"

namespace rudivir::sql {

namespace internal {
class Connection;
struct PoolShared;
}  // namespace internal

struct PoolOptions {
  std::size_t max_connections = 10;
  // Connections opened at open() and kept open (at least one is always opened).
  std::size_t min_connections = 0;
  // How long acquire() waits for a free connection before a Timeout error.
  std::chrono::milliseconds acquire_timeout{30'000};
  // Connect time-out handed to libpq and libmariadb (whole seconds, at least 1)
  // unless the URL sets its own connect_timeout.
  std::chrono::milliseconds connect_timeout{10'000};
  // A connection that sat idle longer than this is checked with a round trip
  // before it is handed out (a server restart or idle cut leaves dead ones);
  // zero checks every time.
  std::chrono::milliseconds test_idle_after{30'000};
  // SQLite's busy handler: how long a statement waits for a lock.
  std::chrono::milliseconds sqlite_busy_timeout{5'000};
  // An idle connection older than this is closed instead of handed out; zero keeps
  // idle connections forever.
  std::chrono::milliseconds idle_timeout{600'000};
  // A connection older than this is closed when it comes back or is next taken from
  // the idle list (so credentials and server-side state are renewed); zero: never.
  std::chrono::milliseconds max_lifetime{1'800'000};
  // Statements run on every new connection, and again after each release has reset
  // its session (session settings the application relies on). On PostgreSQL the
  // release only sends the reset: the next borrower reads its answer and then runs
  // these, so the caller who gives a connection back does not wait for them.
  std::vector<std::string> after_connect;
};

// Counters of a pool, read without taking its lock.
struct PoolStats {
  std::uint64_t acquires = 0;           // successful acquires
  std::uint64_t acquire_waits = 0;      // acquires that had to wait for a connection
  std::uint64_t acquire_timeouts = 0;   // acquires that gave up
  std::uint64_t acquire_wait_ns = 0;    // total time spent waiting in acquire
  std::uint64_t connections_opened = 0;
  std::uint64_t connections_closed = 0;  // retired, broken or dropped
  std::uint64_t connections_expired = 0;  // of those, for idle time-out or lifetime
  std::uint64_t open = 0;               // open now (leased plus idle)
  std::uint64_t idle = 0;               // idle now
  std::uint64_t max = 0;                // the pool's maximum
};

using Params = std::span<const SqlValue>;

enum class TxMode : std::uint8_t {
  Deferred,   // BEGIN
  Immediate,  // SQLite: BEGIN IMMEDIATE (takes the write lock at once); elsewhere BEGIN
};

class Transaction;

class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Backend backend() const noexcept { return backend_; }
  std::string_view backend_name() const noexcept { return sql::backend_name(backend_); }

  // Rows affected (for UPDATE, matched rows on every back end).
  std::expected<std::uint64_t, SqlError> execute(std::string_view sql, Params params = {});
  std::expected<std::uint64_t, SqlError> execute(std::string_view sql, std::initializer_list<SqlValue> params) {
    return execute(sql, Params(params.begin(), params.size()));
  }
  std::expected<Rows, SqlError> query(std::string_view sql, Params params = {});
  std::expected<Rows, SqlError> query(std::string_view sql, std::initializer_list<SqlValue> params) {
    return query(sql, Params(params.begin(), params.size()));
  }
  // Several ;-separated statements without parameters (schema scripts).
  std::expected<void, SqlError> execute_batch(std::string_view sql);

  // A query in two steps: start_query sends it (PostgreSQL; elsewhere it runs at once)
  // and finish_query returns its rows, so the caller can work meanwhile. Any other call
  // on the lease before finish_query reads those rows and drops them. `spent` takes
  // rows the caller is done with: the new ones reuse their storage.
  std::expected<void, SqlError> start_query(std::string_view sql, Params params = {});
  std::expected<Rows, SqlError> finish_query(Rows spent = {});

  // The guard refers to this connection, which must outlive it and stay in
  // place (not be moved). Pool::begin gives a guard that owns its connection.
  std::expected<Transaction, SqlError> begin(TxMode mode = TxMode::Deferred);

  // Drops the connection instead of returning it to the pool.
  void discard() noexcept;

  // A callable that stops the statement running on this connection (sqlite3_interrupt
  // on SQLite, a cancel request on PostgreSQL, KILL QUERY from a second connection on
  // MySQL); the statement then fails with its error. Any thread may call it, also after
  // the lease ended, and it may block on the network. A holder that may call it late
  // must discard the lease rather than release it, so no later borrower is stopped.
  std::function<void()> canceller() const;

  // Promises that everything run on this lease left the session as it was found (no
  // settings, roles, temporary objects or locks), so the release may skip the session
  // reset and its round trip. Only for callers that build every statement themselves;
  // text from outside may change the session and must not use it.
  void keep_session() noexcept { keep_session_ = true; }

 private:
  friend class Pool;
  friend class Transaction;
  PooledConnection(std::shared_ptr<internal::PoolShared> pool, std::unique_ptr<internal::Connection> conn) noexcept;
  void release() noexcept;
  std::expected<void, SqlError> start(TxMode mode);
  Backend backend_;
  bool keep_session_ = false;
  std::shared_ptr<internal::PoolShared> pool_;
  std::unique_ptr<internal::Connection> conn_;
};

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept
      : backend_(other.backend_), owned_(std::move(other.owned_)), conn_(std::exchange(other.conn_, nullptr)) {
    if (owned_ && conn_) conn_ = &*owned_;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  std::expected<std::uint64_t, SqlError> execute(std::string_view sql, Params params = {});
  std::expected<std::uint64_t, SqlError> execute(std::string_view sql, std::initializer_list<SqlValue> params) {
    return execute(sql, Params(params.begin(), params.size()));
  }
  std::expected<Rows, SqlError> query(std::string_view sql, Params params = {});
  std::expected<Rows, SqlError> query(std::string_view sql, std::initializer_list<SqlValue> params) {
    return query(sql, Params(params.begin(), params.size()));
  }

  // On failure the transaction stays open and the destructor rolls it back.
  // A PostgreSQL transaction in which a statement failed cannot commit: it is
  // rolled back and commit() reports that instead of a silent success.
  std::expected<void, SqlError> commit();
  std::expected<void, SqlError> rollback();

 private:
  friend class PooledConnection;
  friend class Pool;
  explicit Transaction(PooledConnection& conn) noexcept : backend_(conn.backend()), conn_(&conn) {}
  explicit Transaction(PooledConnection&& conn) noexcept
      : backend_(conn.backend()), owned_(std::move(conn)), conn_(&*owned_) {}
  void finish() noexcept;
  Backend backend_;
  std::optional<PooledConnection> owned_;  // set when the pool began it
  PooledConnection* conn_;                 // null once committed or rolled back
};

class Pool {
 public:
  // Parses the URL, opens one connection (so a wrong address or password fails
  // here) and keeps it in the pool.
  static std::expected<Pool, SqlError> open(std::string_view url, PoolOptions options = {});

  Backend backend() const noexcept;
  std::string_view backend_name() const noexcept { return sql::backend_name(backend()); }
  const PoolOptions& options() const noexcept;

  std::expected<PooledConnection, SqlError> acquire();
  std::expected<PooledConnection, SqlError> acquire(std::chrono::milliseconds timeout);

  // One-shot helpers: acquire, run, release.
  std::expected<std::uint64_t, SqlError> execute(std::string_view sql, Params params = {});
  std::expected<std::uint64_t, SqlError> execute(std::string_view sql, std::initializer_list<SqlValue> params) {
    return execute(sql, Params(params.begin(), params.size()));
  }
  std::expected<Rows, SqlError> query(std::string_view sql, Params params = {});
  std::expected<Rows, SqlError> query(std::string_view sql, std::initializer_list<SqlValue> params) {
    return query(sql, Params(params.begin(), params.size()));
  }
  std::expected<void, SqlError> execute_batch(std::string_view sql);
  // A transaction on a connection of its own, returned to the pool when the
  // guard is committed, rolled back or destroyed.
  std::expected<Transaction, SqlError> begin(TxMode mode = TxMode::Deferred);

  // Connections open now (leased plus idle) and idle ones.
  std::size_t size() const;
  std::size_t idle() const;
  PoolStats stats() const noexcept;

  // New connections use these connect options (a rotated password, say); open ones
  // keep theirs until they expire, and idle ones are closed at once. The back end
  // cannot change.
  std::expected<void, SqlError> replace_url(std::string_view url);

  bool closed() const;

  // Closes idle connections and refuses further acquires; leased connections
  // close when they are released. Copies of the pool share the close.
  void close();

 private:
  explicit Pool(std::shared_ptr<internal::PoolShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<internal::PoolShared> shared_;
};

}  // namespace rudivir::sql
