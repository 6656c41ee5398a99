// SqlxDistributedLock: the fenced lease lock that processes and hosts share through
// one PostgreSQL database. Each key is a row of _rudivir_locks; fences come from
// the sequence _rudivir_lock_fence, which is never reset, so they grow across keys
// and skip values. Expiry is judged by the database clock alone; only acquire()'s
// wait is measured on this process's monotonic clock.
//
// The lock keeps no state besides the pool, so the database orders every call,
// from this object or any other process: taking a key is one statement that
// inserts the row or takes over an expired one, and extend and release are
// updates guarded by the lease's key, fence and holder. The table has no tenant
// column: tenants that must not share locks use separate databases.
//
// Build it over an open pool and run ensure_schema() once before first use; it
// refuses every back end but PostgreSQL. A ttl reaches the database as whole
// milliseconds (fractions dropped, saturating at the signed 64-bit maximum); what
// the database makes of an interval too large for it is its own answer, returned
// as a Database error. Statements run on the blocking pool; errors carry the SQL
// client's text in log-safe form. Copies share the pool.
#pragma once

#include <cstdint>
#include <memory>

#include "sql/pool.h"
#include "task_queue/distributed_lock.h"

namespace rudivir::task_queue {

class SqlxDistributedLock final : public DistributedLock {
 public:
  // Does no I/O.
  explicit SqlxDistributedLock(sql::Pool pool);
  // A lock over `pool` with ensure_schema run: ready for use.
  static LockOp<std::shared_ptr<SqlxDistributedLock>> open(sql::Pool pool);

  const sql::Pool& pool() const noexcept;

  // The milliseconds a ttl is sent as.
  static std::int64_t ttl_millis(core::Duration ttl) noexcept;

  struct State;

 protected:
  LockOp<void> do_ensure_schema() override;
  LockOp<std::optional<Lease>> do_try_acquire(std::string key, core::Duration ttl) override;
  LockOp<Lease> do_extend(Lease lease, core::Duration ttl) override;
  LockOp<void> do_release(Lease lease) override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace rudivir::task_queue
