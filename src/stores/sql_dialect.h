// Helpers shared by every SQL store so one code path serves PostgreSQL and SQLite:
// numbering `?` placeholders (once per fixed statement), recognising "already
// exists" failures, telling the back end of a pool, and the log-safe text of a
// driver error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/durability/durability_error.h"
#include "sql/error.h"
#include "sql/pool.h"

namespace rudivir::stores {

// Each `?` outside single-quoted literals becomes $1, $2, ... in order; a doubled
// quote inside a literal keeps it open; double quotes, backslashes and comments
// mean nothing. An unterminated quote leaves every later `?` unchanged.
std::string rewrite_placeholders(std::string_view sql);

namespace internal {
// A string literal carried as a template argument.
template <std::size_t N>
struct SqlLiteral {
  char text[N];
  consteval SqlLiteral(const char (&literal)[N]) { std::copy_n(literal, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};
}  // namespace internal

// The fixed statement `Sql` with its placeholders numbered, rewritten on first use
// only: `constexpr auto get_sql = numbered_sql<"SELECT ... WHERE id = ?">;`.
template <internal::SqlLiteral Sql>
const std::string& numbered_sql() {
  static const std::string sql = rewrite_placeholders(Sql.view());
  return sql;
}

// Whether the message says an object or row already existed: it contains
// "already exists", "duplicate key" or "UNIQUE constraint failed" (case-sensitive).
bool is_already_exists_error(std::string_view message) noexcept;

struct DetectedBackend {
  bool is_postgres = false;
  std::string_view name;  // the driver name, e.g. "PostgreSQL", "SQLite"
};

// The pool's back end. It is fixed by the URL scheme when the pool is opened, so
// no connection is taken and nothing can fail: a probe that failed once would pin
// the wrong statement forms for the life of the store.
DetectedBackend detect_backend(const sql::Pool& pool) noexcept;

// The storage error of a failed store `operation`: "<operation> failed: " and the
// safe text of the driver error.
core::DurabilityError sql_failure(std::string_view operation, const sql::SqlError& error);

}  // namespace rudivir::stores
