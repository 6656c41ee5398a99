/*
 * Lends database connections to many threads and takes them back, keeping the number open within
 * max_connections. Pool handles and leases share one PoolShared, whose mutex guards the idle list
 * and the count of open connections. An acquire takes an idle connection, reserves a slot and
 * connects, or waits; a release rolls back, resets the session, then queues the connection or
 * frees its slot, and wakes a waiter. A transaction guard works through a lease, its own or a
 * borrowed one. Calls that may wait on the server run with the mutex released.
 */
#include "sql/pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "sql/internal/driver.h"

namespace rudivir::sql::internal {

// Held by shared_ptr from Pool and from each lease, so a lease may outlive the Pool it came from.
// Once the pool is open, options, memory_name, keeper and backend no longer change and are read
// without mu; url, generation, idle, open and closed need it.
struct PoolShared {
  ConnectionUrl url;  // guarded by mu once the pool is open (replace_url)
  // Raised by replace_url. A connection carries the value current when its options were copied:
  // one stamped 0 is dropped on release once this is 1.
  std::uint64_t generation = 0;
  PoolOptions options;
  std::string memory_name;  // SQLite in-memory databases only
  ConnectionPtr keeper;     // holds a shared in-memory database open
  Backend backend = Backend::Sqlite;

  mutable std::mutex mu;
  // Signalled when an entry joins idle, when open falls and when the pool closes, the changes that
  // let a waiter in acquire go on.
  std::condition_variable cv;
  struct Idle {
    ConnectionPtr conn;
    std::chrono::steady_clock::time_point since;
    // Its session reset was sent on release and not yet answered (and the set-up
    // statements still have to run): the next borrower finishes both.
    bool pending = false;
  };
  std::deque<Idle> idle;
  // The figure held against max_connections. An entry that acquire has taken off idle to check
  // still counts; the keeper does not.
  std::size_t open = 0;  // leased + idle + being opened
  bool closed = false;

  // Lock-free counters (see PoolStats).
  std::atomic<std::uint64_t> acquires{0}, acquire_waits{0}, acquire_timeouts{0}, acquire_wait_ns{0},
      opened{0}, closed_count{0}, expired{0};

  // Takes mu itself, so the caller must not hold it. It leaves open alone: accounting for the slot
  // is the caller's part.
  std::expected<ConnectionPtr, SqlError> connect() {
    ConnectionUrl target;
    std::uint64_t gen = 0;
    {
      // Copied together: read apart, a replace_url in between could stamp a connection made with
      // the old options as current, and give_back would keep it.
      std::lock_guard lock(mu);
      target = url;
      gen = generation;
    }
    std::expected<ConnectionPtr, SqlError> conn =
        std::unexpected(SqlError(SqlErrorKind::Config, target.backend, "unknown back end"));
    switch (target.backend) {
      case Backend::Sqlite: conn = open_sqlite(target, options, memory_name); break;
      case Backend::Postgres: conn = open_postgres(target, options); break;
      case Backend::MySql: conn = open_mysql(target, options); break;
    }
    if (!conn) return conn;
    (*conn)->generation = gen;
    // A failed set-up statement destroys the new connection on return, before it is counted as
    // opened.
    if (auto r = run_after_connect(**conn); !r) return std::unexpected(std::move(r.error()));
    (*conn)->session_settled();
    opened.fetch_add(1, std::memory_order_relaxed);
    return conn;
  }

  std::expected<void, SqlError> run_after_connect(Connection& conn) {
    for (const auto& statement : options.after_connect) {
      if (auto r = conn.execute_batch(statement); !r) return r;
    }
    return {};
  }

  // A zero limit switches its test off, and reaching a limit is enough: with idle_timeout at
  // 600'000 ms, a connection idle for exactly ten minutes has expired.
  bool expired_now(const Connection& conn, std::chrono::steady_clock::time_point since,
                   std::chrono::steady_clock::time_point now) const noexcept {
    if (options.max_lifetime.count() > 0 && now - conn.opened_at >= options.max_lifetime) return true;
    if (options.idle_timeout.count() > 0 && now - since >= options.idle_timeout) return true;
    return false;
  }

  // Gives a connection back, or drops it when it is broken, still inside a
  // transaction that cannot be rolled back, its session cannot be reset, it has
  // outlived its lifetime or its connect options were replaced, or the pool is
  // closed. Closing happens outside the lock: it may talk to the server.
  void give_back(ConnectionPtr conn, bool keep_session = false) noexcept {
    // A lease that ends inside a transaction has not left the session as it found it, so its
    // keep_session promise is overruled and the reset runs.
    if (conn && !conn->broken() && conn->in_transaction()) {
      if (!conn->execute_batch("ROLLBACK") || conn->in_transaction()) conn.reset();
      keep_session = false;
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked before the reset, so that no round trip is spent on a connection too old to be lent
    // again.
    if (conn && options.max_lifetime.count() > 0 && now - conn->opened_at >= options.max_lifetime) {
      expired.fetch_add(1, std::memory_order_relaxed);
      conn.reset();
    }
    // A setting one borrower made (a tenant's role or search path, say) must not
    // reach the next. Where the back end can, the reset is only sent here and the
    // next borrower reads its answer, so this caller does not wait for the server.
    bool pending = false;
    // Three outcomes: the reset cannot start and the connection goes; its answer is outstanding
    // and the entry is queued as pending; or it is complete and the set-up statements run now.
    if (conn && !keep_session && !conn->broken()) {
      if (!conn->start_reset()) conn.reset();
      else if (conn->reset_pending()) pending = true;
      else if (!set_up(*conn)) conn.reset();
    }
    bool keep = conn && !conn->broken();
    {
      std::lock_guard lock(mu);
      // Tested under the same lock as the push: a close or replace_url either came first and is
      // seen here, or comes later and finds the entry in idle.
      if (keep && (closed || conn->generation != generation)) keep = false;
      if (keep) {
        idle.push_back(Idle{std::move(conn), now, pending});
      } else {
        --open;
      }
    }
    if (!keep) closed_count.fetch_add(1, std::memory_order_relaxed);
    // Either outcome serves one waiter: an entry to borrow, or a free slot to open a connection
    // in.
    cv.notify_one();
    conn.reset();
  }

  // The session set-up statements again after a reset, but those the reset keeps.
  bool set_up(Connection& conn) noexcept {
    try {
      for (const auto& statement : options.after_connect) {
        if (conn.reset_keeps(statement)) continue;
        if (!conn.execute_batch(statement)) return false;
      }
      // Checked apart from the statements: when all were skipped, or none are configured, nothing
      // above would have shown a broken connection.
      if (conn.broken()) return false;
      conn.session_settled();
      return true;
    } catch (...) {
      return false;  // out of memory building the error: drop rather than lend it half set up
    }
  }

  // Ends the reset a release started; false: the connection must be dropped.
  bool finish_pending(Connection& conn) noexcept {
    // The reset's answer must be read before the set-up statements are sent; && keeps that order
    // and stops at the first failure.
    return conn.finish_reset() && !conn.broken() && set_up(conn);
  }

  // The idle entry to lend next: the most recently used of those ready, else the one
  // whose reset was sent first (its answer is the likeliest to be there).
  std::deque<Idle>::iterator next_idle() noexcept {
    // The list must not be empty and mu must be held. Releases push at the back, so the walk
    // starts there: with A pending, B ready, C pending it skips C and returns B; with all three
    // pending it returns A, the oldest.
    for (auto it = idle.end(); it != idle.begin();) {
      --it;
      if (!it->pending) return it;
    }
    return idle.begin();
  }

  // For a connection its holder has already destroyed: frees the slot and wakes a waiter that may
  // open another.
  void drop_one() noexcept {
    {
      std::lock_guard lock(mu);
      --open;
    }
    closed_count.fetch_add(1, std::memory_order_relaxed);
    cv.notify_one();
  }
};

}  // namespace rudivir::sql::internal

namespace rudivir::sql {

using internal::ConnectionPtr;
using internal::PoolShared;

namespace {

// The lease keeps its own copy of the back end, so this error can be built after pool_ and conn_
// are gone.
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
    : backend_(pool->backend), pool_(std::move(pool)), conn_(std::move(conn)) {}

// The source is left with null pool_ and conn_, so its destructor gives nothing back and the
// connection is returned once.
PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : backend_(o.backend_),
      keep_session_(std::exchange(o.keep_session_, false)),
      pool_(std::move(o.pool_)),
      conn_(std::move(o.conn_)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    // Overwriting conn_ without this would close the old connection but leave open too high,
    // losing its slot for good.
    release();
    backend_ = o.backend_;
    keep_session_ = std::exchange(o.keep_session_, false);
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

// Does nothing after an earlier release, a discard or a move. pool_ is let go only after give_back
// returns, as it may be the last reference to the shared state.
void PooledConnection::release() noexcept {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), keep_session_);
  keep_session_ = false;
  pool_.reset();
  conn_.reset();
}

std::function<void()> PooledConnection::canceller() const {
  // Callers must test the result: it is empty after release, and calling an empty std::function
  // throws std::bad_function_call.
  return conn_ ? conn_->canceller() : std::function<void()>();
}

void PooledConnection::discard() noexcept {
  if (!pool_ || !conn_) return;
  // Closed before drop_one frees the slot, so that a thread taking the slot does not connect while
  // this connection is still open.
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

std::expected<void, SqlError> PooledConnection::start_query(std::string_view sql, Params params) {
  if (!conn_) return std::unexpected(released_error(backend()));
  if (auto r = check_text(backend(), sql); !r) return std::unexpected(std::move(r.error()));
  return conn_->start_query(sql, params);
}

std::expected<Rows, SqlError> PooledConnection::finish_query(Rows spent) {
  if (!conn_) return std::unexpected(released_error(backend()));
  return conn_->finish_query(std::move(spent));
}

std::expected<void, SqlError> PooledConnection::execute_batch(std::string_view sql) {
  if (!conn_) return std::unexpected(released_error(backend()));
  if (auto r = check_text(backend(), sql); !r) return std::unexpected(std::move(r.error()));
  return conn_->execute_batch(sql);
}

std::expected<void, SqlError> PooledConnection::start(TxMode mode) {
  if (!conn_) return std::unexpected(released_error(backend()));
  // Two guards on one connection would clash: the COMMIT or ROLLBACK of one would end the
  // transaction the other still counts on.
  if (conn_->in_transaction())
    return std::unexpected(SqlError(SqlErrorKind::Usage, backend(), "a transaction is already open"));
  std::string_view stmt = mode == TxMode::Immediate && backend() == Backend::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN";
  return conn_->execute_batch(stmt);
}

std::expected<Transaction, SqlError> PooledConnection::begin(TxMode mode) {
  if (auto r = start(mode); !r) return std::unexpected(std::move(r.error()));
  // Passing an lvalue picks the constructor that only points at this lease and leaves owned_
  // empty.
  return Transaction(*this);
}

// ---------------------------------------------------------------------------
// Transaction

Transaction::~Transaction() {
  // The outer pointer is null after a commit, rollback or move, the inner one when the lease was
  // released or discarded first. An owned lease goes back to the pool when owned_ is destroyed,
  // after this body.
  if (!conn_ || !conn_->conn_) return;
  // A failed rollback leaves the connection in an unknown state: drop it.
  if (!conn_->conn_->execute_batch("ROLLBACK") || conn_->conn_->in_transaction()) conn_->discard();
}

void Transaction::finish() noexcept {
  // Cleared first: for a transaction the pool began, it points into owned_, destroyed next.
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
  // rollback() nulls conn_ through finish(), so the error after it is built from backend_. If the
  // rollback itself fails, that error is returned instead.
  if (conn_->conn_->transaction_failed()) {
    if (auto r = rollback(); !r) return r;
    return std::unexpected(SqlError(SqlErrorKind::Other, backend_,
                                    "the transaction was rolled back because a statement in it failed"));
  }
  auto r = conn_->conn_->execute_batch("COMMIT");
  // conn_ stays set, so the caller can still call rollback() or leave it to the destructor.
  if (!r) return r;
  finish();
  return {};
}

std::expected<void, SqlError> Transaction::rollback() {
  if (!conn_) return std::unexpected(finished_error(backend_));
  if (!conn_->conn_) return std::unexpected(released_error(conn_->backend()));
  auto r = conn_->conn_->execute_batch("ROLLBACK");
  // The guard is finished whatever the outcome. After a discard, finish() has no connection left
  // to give back.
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
  if (options.min_connections > options.max_connections)
    return std::unexpected(
        SqlError(SqlErrorKind::Config, url->backend, "min_connections must not exceed max_connections"));
  auto shared = std::make_shared<PoolShared>();
  shared->backend = url->backend;
  shared->url = std::move(*url);
  shared->options = options;
  if (shared->url.backend == Backend::Sqlite && shared->url.memory) {
    // A new pool may get the address of one already destroyed; the process-wide counter keeps
    // their names apart.
    static std::atomic<std::uint64_t> counter{0};
    shared->memory_name = fmt::format("/rudivir-memory-{}-{}", static_cast<const void*>(shared.get()),
                                      counter.fetch_add(1));
    // Opened before the connections to be lent, and kept out of idle and open: it takes no slot,
    // and expiry or close() does not touch it.
    auto keeper = shared->connect();
    if (!keeper) return std::unexpected(std::move(keeper.error()));
    shared->keeper = std::move(*keeper);
  }
  // Never above max_connections, thanks to the checks above: a minimum of 0 gives 1, and 4 gives
  // 4. If a connect in the loop fails, returning destroys shared and the connections already
  // opened.
  const std::size_t initial = std::max<std::size_t>(1, options.min_connections);
  for (std::size_t i = 0; i < initial; ++i) {
    auto conn = shared->connect();
    if (!conn) return std::unexpected(std::move(conn.error()));
    shared->idle.push_back(PoolShared::Idle{std::move(*conn), std::chrono::steady_clock::now()});
    shared->open += 1;
  }
  return Pool(std::move(shared));
}

Backend Pool::backend() const noexcept { return shared_->backend; }
const PoolOptions& Pool::options() const noexcept { return shared_->options; }

std::expected<PooledConnection, SqlError> Pool::acquire() { return acquire(shared_->options.acquire_timeout); }

// Tries an idle connection, then a new one, then waits. The time-out bounds only the wait: a ping
// or connect may run past it, and a zero time-out still gets both tries.
std::expected<PooledConnection, SqlError> Pool::acquire(std::chrono::milliseconds timeout) {
  auto& s = *shared_;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  bool waited = false;
  // Touches only atomics, so it may run with or without mu. The time added runs from the start of
  // the call, including any ping or connect after the wait.
  auto done = [&](PooledConnection conn) -> std::expected<PooledConnection, SqlError> {
    s.acquires.fetch_add(1, std::memory_order_relaxed);
    if (waited) {
      s.acquire_waits.fetch_add(1, std::memory_order_relaxed);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      s.acquire_wait_ns.fetch_add(static_cast<std::uint64_t>(ns.count()), std::memory_order_relaxed);
    }
    return conn;
  };
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.closed)
      return std::unexpected(SqlError(SqlErrorKind::Connection, s.backend, "the connection pool is closed"));
    while (!s.idle.empty()) {
      // Most recently used first: it is the likeliest to be alive and warm.
      auto it = s.next_idle();
      // Off the list, so no other thread can take it, yet still counted in open while the lock is
      // released below.
      PoolShared::Idle entry = std::move(*it);
      s.idle.erase(it);
      const auto now = std::chrono::steady_clock::now();
      const bool expired = s.expired_now(*entry.conn, entry.since, now);
      // With the default options, a ready connection idle for 29 s is lent at once, one idle for
      // 30 s is pinged first, and one idle for ten minutes is closed.
      const bool stale = now - entry.since >= s.options.test_idle_after;
      if (!expired && !entry.conn->broken() && !stale && !entry.pending)
        return done(PooledConnection(shared_, std::move(entry.conn)));
      lock.unlock();
      // An answer to the pending reset that came in long ago proves nothing about now: a
      // connection idle past the test time is pinged after it as well.
      if (!expired && !entry.conn->broken() && (!entry.pending || s.finish_pending(*entry.conn)) &&
          (!stale || entry.conn->ping()))
        return done(PooledConnection(shared_, std::move(entry.conn)));
      if (expired) s.expired.fetch_add(1, std::memory_order_relaxed);
      s.closed_count.fetch_add(1, std::memory_order_relaxed);
      entry.conn.reset();
      lock.lock();
      // The slot is freed after the connection is closed. The loop then looks at idle afresh, as
      // it may have changed while unlocked.
      --s.open;
      s.cv.notify_one();
    }
    if (s.open < s.options.max_connections) {
      // Reserves the slot before unlocking. With a maximum of 10 and 9 open, this makes it 10, so
      // a second thread arriving during the connect waits instead of opening an eleventh.
      ++s.open;
      lock.unlock();
      auto conn = s.connect();
      if (!conn) {
        {
          std::lock_guard relock(s.mu);
          // Undoes the reservation. The notify that follows matters: a waiter could otherwise
          // sleep on beside a free slot.
          --s.open;
        }
        s.cv.notify_one();
        return std::unexpected(std::move(conn.error()));
      }
      return done(PooledConnection(shared_, std::move(*conn)));
    }
    waited = true;
    // A wake-up may be spurious, or another thread may be quicker, so the loop checks again. Even
    // on a time-out, an idle entry, a free slot or a close seen under the lock means another round
    // rather than a Timeout error.
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && s.idle.empty() &&
        s.open >= s.options.max_connections && !s.closed) {
      s.acquire_timeouts.fetch_add(1, std::memory_order_relaxed);
      return std::unexpected(SqlError(SqlErrorKind::Timeout, s.backend,
                                      "pool timed out while waiting for an open connection"));
    }
  }
}

std::expected<std::uint64_t, SqlError> Pool::execute(std::string_view sql, Params params) {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The result is built before conn is destroyed, and that destruction gives the connection back.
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
  // Begun while conn is still a plain lease, so a failed BEGIN simply gives the connection back.
  if (auto r = conn->start(mode); !r) return std::unexpected(std::move(r.error()));
  // The move picks the constructor that owns the lease, so the connection stays leased for as long
  // as the guard needs it.
  return Transaction(std::move(*conn));
}

// Includes connections still being opened, whose slots acquire reserves ahead.
std::size_t Pool::size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->open;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(shared_->mu);
  return shared_->idle.size();
}

PoolStats Pool::stats() const noexcept {
  const auto& s = *shared_;
  PoolStats out;
  // Loaded one by one without the lock, so under load the counters need not agree with each other
  // or with open and idle.
  out.acquires = s.acquires.load(std::memory_order_relaxed);
  out.acquire_waits = s.acquire_waits.load(std::memory_order_relaxed);
  out.acquire_timeouts = s.acquire_timeouts.load(std::memory_order_relaxed);
  out.acquire_wait_ns = s.acquire_wait_ns.load(std::memory_order_relaxed);
  out.connections_opened = s.opened.load(std::memory_order_relaxed);
  out.connections_closed = s.closed_count.load(std::memory_order_relaxed);
  out.connections_expired = s.expired.load(std::memory_order_relaxed);
  out.max = s.options.max_connections;
  {
    // Both are read under one lock, so idle cannot exceed open.
    std::lock_guard lock(s.mu);
    out.open = s.open;
    out.idle = s.idle.size();
  }
  return out;
}

std::expected<void, SqlError> Pool::replace_url(std::string_view url_text) {
  auto url = ConnectionUrl::parse(url_text);
  if (!url) return std::unexpected(std::move(url.error()));
  auto& s = *shared_;
  if (url->backend != s.backend)
    return std::unexpected(SqlError(SqlErrorKind::Config, s.backend, "the replacement URL names another back end"));
  if (s.backend == Backend::Sqlite)
    return std::unexpected(SqlError(SqlErrorKind::Config, s.backend, "SQLite pools have no connect options to replace"));
  std::deque<PoolShared::Idle> drop;
  {
    std::lock_guard lock(s.mu);
    // Changed in one step with the generation, to match the copy in connect(). Leased connections
    // work on until give_back sees their old stamp. With 7 open and 3 of them idle, open falls to
    // 4.
    s.url = std::move(*url);
    ++s.generation;
    s.open -= s.idle.size();
    drop.swap(s.idle);
  }
  s.closed_count.fetch_add(drop.size(), std::memory_order_relaxed);
  // Several slots may come free at once, so one wake-up would not be enough.
  s.cv.notify_all();
  drop.clear();
  return {};
}

bool Pool::closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->closed;
}

void Pool::close() {
  std::deque<PoolShared::Idle> drop;
  {
    std::lock_guard lock(shared_->mu);
    // Woken waiters and later acquires fail on this flag, and give_back drops what is returned. A
    // second close finds idle empty and changes no count.
    shared_->closed = true;
    shared_->open -= shared_->idle.size();
    drop.swap(shared_->idle);
  }
  shared_->cv.notify_all();
  // Closes the connections only now, with the lock released, so a slow server does not hold up
  // other threads.
  drop.clear();
}

}  // namespace rudivir::sql
