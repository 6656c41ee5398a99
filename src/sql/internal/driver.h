// The interface each back end implements; callers use Pool and
// PooledConnection instead. A Connection is used by one thread at a time (the
// pool's lease guarantees it) and may be handed between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "sql/error.h"
#include "sql/rows.h"
#include "sql/url.h"
#include "sql/value.h"

namespace rudivir::sql {
struct PoolOptions;
}

namespace rudivir::sql::internal {

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Backend backend() const noexcept = 0;
  virtual std::expected<std::uint64_t, SqlError> execute(std::string_view sql,
                                                         std::span<const SqlValue> params) = 0;
  virtual std::expected<Rows, SqlError> query(std::string_view sql, std::span<const SqlValue> params) = 0;
  // A query split in two: start_query sends it, finish_query waits for its rows, so the
  // server works while the caller does something else. Any other call in between first
  // reads the rows and drops them. Back ends without a split run the query at once.
  virtual std::expected<void, SqlError> start_query(std::string_view sql, std::span<const SqlValue> params) {
    started_.emplace(query(sql, params));
    return {};
  }
  // `spent`: rows the caller is done with, whose storage the new ones may reuse.
  virtual std::expected<Rows, SqlError> finish_query(Rows /*spent*/) {
    if (!started_) return std::unexpected(SqlError(SqlErrorKind::Usage, backend(), "no query was started"));
    auto out = std::move(*started_);
    started_.reset();
    return out;
  }
  // Several statements, no parameters.
  virtual std::expected<void, SqlError> execute_batch(std::string_view sql) = 0;
  // The connection is unusable (lost, protocol failure) and must be discarded.
  virtual bool broken() const noexcept = 0;
  // A transaction is open on the connection.
  virtual bool in_transaction() const noexcept = 0;
  // A round trip that proves the connection still works.
  virtual bool ping() noexcept = 0;
  // Undoes what a borrower may have changed in the session (settings, roles,
  // temporary objects, what the driver set at connect time is set again), so the
  // next borrower starts clean. False: the connection must be discarded. Called
  // outside a transaction.
  virtual bool reset_session() noexcept = 0;
  // The same reset split in two, so that the caller who gives the connection back does
  // not wait for the server: start_reset sends it, finish_reset waits for the answer
  // (at once when it is already there). Every other call on the connection must come
  // after finish_reset. False from either: the connection must be discarded. Back ends
  // without a split run the whole reset in start_reset.
  virtual bool start_reset() noexcept { return reset_session(); }
  virtual bool finish_reset() noexcept { return true; }
  virtual bool reset_pending() const noexcept { return false; }
  // Whether the reset itself leaves the session as this set-up statement (one of
  // PoolOptions::after_connect) had set it, so it need not run again after a reset.
  virtual bool reset_keeps(std::string_view /*statement*/) const noexcept { return false; }
  // The pool has set the session up (after connecting or after a reset): what it ran
  // for that is not a borrower's change.
  virtual void session_settled() noexcept {}
  // The open transaction can only be rolled back (PostgreSQL after a failed
  // statement).
  virtual bool transaction_failed() const noexcept { return false; }
  // A callable that stops the statement running on this connection; see
  // PooledConnection::canceller.
  virtual std::function<void()> canceller() = 0;

  // When the connection was opened (the pool retires it after its maximum lifetime)
  // and which generation of connect options opened it.
  std::chrono::steady_clock::time_point opened_at = std::chrono::steady_clock::now();
  std::uint64_t generation = 0;

 private:
  std::optional<std::expected<Rows, SqlError>> started_;
};

using ConnectionPtr = std::unique_ptr<Connection>;

// Each opens one connection; blocking. `memory_name` names the shared
// in-memory SQLite database of one pool.
std::expected<ConnectionPtr, SqlError> open_sqlite(const ConnectionUrl& url, const PoolOptions& options,
                                                   std::string_view memory_name);
std::expected<ConnectionPtr, SqlError> open_postgres(const ConnectionUrl& url, const PoolOptions& options);
std::expected<ConnectionPtr, SqlError> open_mysql(const ConnectionUrl& url, const PoolOptions& options);

}  // namespace rudivir::sql::internal
