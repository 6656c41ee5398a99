// Schema creation that several processes may run at once against one database.
//
// PostgreSQL's CREATE ... IF NOT EXISTS is not atomic: two sessions creating the same
// table, index or sequence can both pass the existence check, and the loser fails on
// the catalog's unique index (23505) or with "already exists" (42P07 for a relation,
// 42710 for another object). The winner has committed by then, so running the
// statement again finds the object in place. Every store, queue and lock creates its
// schema through execute_schema_statement.
#pragma once

#include <expected>
#include <string_view>

#include "sql/error.h"
#include "sql/pool.h"

namespace rudivir::sql {

// Whether the error is a lost creation race of the kind above.
bool lost_schema_creation_race(const SqlError& error) noexcept;

// Executes one idempotent schema statement (IF NOT EXISTS), running it again after a
// lost creation race. Blocks.
std::expected<void, SqlError> execute_schema_statement(Pool& pool, std::string_view statement);

}  // namespace rudivir::sql
