// The interface each back end implements; callers use Pool and
// PooledConnection instead. A Connection is used by one thread at a time (the
// pool's lease guarantees it) and may be handed between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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
};

using ConnectionPtr = std::unique_ptr<Connection>;

// Each opens one connection; blocking. `memory_name` names the shared
// in-memory SQLite database of one pool.
std::expected<ConnectionPtr, SqlError> open_sqlite(const ConnectionUrl& url, const PoolOptions& options,
                                                   std::string_view memory_name);
std::expected<ConnectionPtr, SqlError> open_postgres(const ConnectionUrl& url, const PoolOptions& options);
std::expected<ConnectionPtr, SqlError> open_mysql(const ConnectionUrl& url, const PoolOptions& options);

}  // namespace rudivir::sql::internal
