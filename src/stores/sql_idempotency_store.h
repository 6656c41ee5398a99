// SqlIdempotencyStore: node results in the table _rudivir_idempotency of a
// PostgreSQL or SQLite database, shared by every worker on that database. Each
// operation is one statement on a pooled connection, run on the blocking pool.
// Expired rows stay until gc. Driver errors reach callers only through the
// driver-error redaction.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "sql/pool.h"
#include "stores/idempotency_store.h"

namespace rudivir::stores {

class SqlIdempotencyStore final : public IdempotencyStore {
 public:
  // Takes the back end from the pool and creates the table and its index (both
  // idempotent). Errors: Storage "failed to create idempotency table: ..." or
  // "failed to create idempotency expires index: ...".
  static boost::asio::awaitable<std::expected<std::shared_ptr<SqlIdempotencyStore>, IdempotencyError>> create(
      sql::Pool pool);

  bool is_postgres() const noexcept { return is_postgres_; }

 protected:
  Op<void> do_put(IdempotencyEntry entry, std::uint64_t ttl_secs) override;
  Op<std::optional<core::ValueMap>> do_get(std::string key) override;
  Op<std::uint64_t> do_gc() override;

 private:
  SqlIdempotencyStore(sql::Pool pool, bool is_postgres) : pool_(std::move(pool)), is_postgres_(is_postgres) {}

  sql::Pool pool_;
  bool is_postgres_;
};

}  // namespace rudivir::stores
