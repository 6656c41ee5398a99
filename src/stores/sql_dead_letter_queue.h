// PostgresDlq: the dead-letter queue kept in the table _rudivir_dlq of a
// PostgreSQL or SQLite database, shared by every worker on that database; oldest
// created_at first (insertion order within one second). Each operation runs on
// the blocking pool. A pop or remove hands a row to exactly one caller on both
// databases: PostgreSQL locks, deletes and returns the row in one statement;
// SQLite reads and deletes it inside one immediate transaction. The capacity is a
// soft limit (count and insert are separate statements). Driver errors reach
// callers only through the driver-error redaction.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sql/pool.h"
#include "stores/dead_letter_queue.h"

namespace rudivir::stores {

class PostgresDlq final : public DeadLetterQueue {
 public:
  // Creates the schema (PostgresInfra::ensure_schema) and takes the back end from
  // the pool's driver. The error is the schema error text.
  static boost::asio::awaitable<std::expected<std::shared_ptr<PostgresDlq>, std::string>> create(sql::Pool pool,
                                                                                                 std::size_t capacity);
  // Over a pool whose schema already exists.
  PostgresDlq(sql::Pool pool, std::size_t capacity);

  std::size_t capacity() const noexcept { return capacity_; }
  bool is_postgres() const noexcept { return is_postgres_; }

 protected:
  Op<void> do_push(DeadLetterEntry entry) override;
  Op<std::optional<DeadLetterEntry>> do_pop() override;
  Op<std::vector<DeadLetterEntry>> do_peek(std::size_t limit) override;
  Op<std::size_t> do_len() override;
  Op<std::optional<DeadLetterEntry>> do_remove(std::string id) override;

 private:
  sql::Pool pool_;
  std::size_t capacity_;
  bool is_postgres_;
};

}  // namespace rudivir::stores
