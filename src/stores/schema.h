// The shared schema of the SQL stores (checkpoints, executions, dead letters,
// sagas, run history, schema version, node-result idempotency): the exact
// statements, the order of creation and the version row. The same texts run on
// PostgreSQL and SQLite. Creation is idempotent and tolerates a concurrent creator
// (a statement that fails because its object or row already exists counts as done).
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sql/pool.h"

namespace rudivir::stores {

namespace schema {

// The 23 statements of ensure_schema, in order (tables each followed by their indexes).
extern const std::array<std::string_view, 23> kStatements;
// Recorded after the statements; its `?` is the current time.
inline constexpr std::string_view kVersionRow =
    "INSERT INTO _rudivir_infra_version (version, description, applied_at) VALUES (1, 'initial schema', ?) "
    "ON CONFLICT(version) DO NOTHING";

// Created by the SQL idempotency store itself, in this order.
extern const std::string_view kIdempotencyTable;
inline constexpr std::string_view kIdempotencyIndex =
    "CREATE INDEX IF NOT EXISTS idx_rudivir_idemp_expires ON _rudivir_idempotency(expires_at)";

}  // namespace schema

// Executes one statement without arguments. An "already exists" failure counts as
// success; any other yields the error text with URL credentials masked. Blocks.
std::expected<void, std::string> run_schema_statement_blocking(sql::Pool& pool, std::string_view statement);

// The whole schema and its version row; stops at the first failing statement
// (what was created stays). Blocks; the asynchronous form runs it on the blocking
// pool.
std::expected<void, std::string> ensure_schema_blocking(sql::Pool& pool);

struct PostgresInfra {
  // May be called any number of times, from several processes at once.
  static boost::asio::awaitable<std::expected<void, std::string>> ensure_schema(sql::Pool pool);
};

boost::asio::awaitable<std::expected<void, std::string>> run_schema_statement(sql::Pool pool,
                                                                              std::string_view statement);

}  // namespace rudivir::stores
