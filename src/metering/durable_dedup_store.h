// SqlDedupStore: the durable count-once store. The (tenant, period bucket, idempotency
// key) triples live in the SQL table _rudivir_metering_dedup (SQLite or PostgreSQL), so
// an event re-delivered after a restart is still counted once; the primary key settles
// concurrent inserts of one triple from any number of threads or processes.
//
// Both calls block their thread while the database works.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "metering/dedup_store.h"

namespace rudivir::sql {
class Pool;
}  // namespace rudivir::sql

namespace rudivir::metering {

class SqlDedupStore final : public DedupStore {
 public:
  // Opens a pool of at most `max_connections` on the URL and creates the schema if it is
  // missing (harmless on an existing database, tolerant of a concurrent creator). The
  // error text carries no credentials and no row values.
  static std::expected<std::shared_ptr<SqlDedupStore>, std::string> connect(
      std::string_view database_url, std::size_t max_connections);

  ~SqlDedupStore() override;
  SqlDedupStore(const SqlDedupStore&) = delete;
  SqlDedupStore& operator=(const SqlDedupStore&) = delete;

  // True when the triple was recorded now, false when it was present already; a Store
  // error carrying the log-safe driver error otherwise (nothing is counted then).
  std::expected<bool, MeteringError> insert_if_absent(std::string_view tenant_id,
                                                      std::string_view bucket_label,
                                                      std::string_view key) override;

  // Whether the back end is PostgreSQL (numbered placeholders) rather than SQLite.
  bool is_postgres() const noexcept { return is_postgres_; }

 private:
  SqlDedupStore(std::unique_ptr<sql::Pool> pool, bool is_postgres) noexcept;
  std::unique_ptr<sql::Pool> pool_;
  bool is_postgres_;
};

namespace internal {
// Whether a driver's back-end name selects the numbered placeholders: "postgresql" in
// any ASCII case.
bool backend_uses_numbered_placeholders(std::string_view backend_name) noexcept;
}  // namespace internal

}  // namespace rudivir::metering
