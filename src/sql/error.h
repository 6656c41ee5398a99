// SqlError: the one error type of the SQL client, for every back end.
//
// It carries what log-safe rendering needs: a one-line message, a detailed
// field-by-field text, whether the database itself reported the error, the
// SQLSTATE when there is one, and the back-end name. The kind lets callers
// branch without parsing texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/backend.h"

namespace rudivir::sql {

enum class SqlErrorKind : std::uint8_t {
  Config,           // unusable URL or pool options
  Connection,       // connecting failed, the connection broke, the pool is closed
  Timeout,          // pool acquire time-out, SQLite busy/locked, statement cancelled
  UniqueViolation,  // SQLSTATE 23505 or the back end's equivalent
  ForeignKey,       // 23503
  NotNull,          // 23502
  Check,            // 23514
  Syntax,           // 42601
  Usage,            // the call was wrong: parameter count, several statements, ...
  Decode,           // a typed getter met another type, NULL or a missing column
  Other,
};

std::string_view error_kind_name(SqlErrorKind kind) noexcept;

class SqlError {
 public:
  SqlError(SqlErrorKind kind, Backend backend, std::string message)
      : kind_(kind), backend_(backend), message_(std::move(message)) {}

  // A database-reported error (server_reported() is true).
  static SqlError from_server(SqlErrorKind kind, Backend backend, std::string message,
                              std::optional<std::string> sqlstate);

  SqlErrorKind kind() const noexcept { return kind_; }
  Backend backend() const noexcept { return backend_; }
  std::string_view backend_name() const noexcept { return sql::backend_name(backend_); }

  // One line: the primary message as the back end gave it, or the client's own.
  const std::string& message() const noexcept { return message_; }

  // True for errors the database reported (a failed statement), false for
  // client-side failures: configuration, I/O, TLS, pool, protocol, decoding.
  bool server_reported() const noexcept { return server_reported_; }

  // The five-character SQLSTATE: PostgreSQL's, MariaDB's mysql_sqlstate, or
  // for SQLite the code its extended result code maps to (23505, 23503,
  // 23502, 23514, 23000, 42601); absent otherwise.
  const std::optional<std::string>& sqlstate() const noexcept { return sqlstate_; }

  // The back end's numeric code: SQLite's extended result code, the MariaDB
  // error number; 0 where there is none (PostgreSQL, client-side errors).
  std::int64_t native_code() const noexcept { return native_code_; }

  // Optional database-reported fields (PostgreSQL fills most of them).
  const std::optional<std::string>& detail() const noexcept { return detail_; }
  const std::optional<std::string>& hint() const noexcept { return hint_; }
  const std::optional<std::string>& where() const noexcept { return where_; }
  const std::optional<std::string>& constraint() const noexcept { return constraint_; }
  // The table the error concerns, where the driver reports it (PostgreSQL).
  const std::optional<std::string>& table() const noexcept { return table_; }
  // The statement text that failed (placeholders only: values are always bound).
  const std::optional<std::string>& query() const noexcept { return query_; }

  // The detailed form: each field as name, ": " and the value in double
  // quotes, optional fields as Some("...") or None, with double quotes and
  // backslashes inside values escaped by a backslash, e.g.
  //   Database { backend: "PostgreSQL", code: Some("23505"), message: "...",
  //   detail: Some("..."), hint: None, where: None, constraint: Some("t_pkey"),
  //   query: "INSERT ..." }
  // Client-side errors render as Connection { backend: "...", message: "..." }
  // (the kind name capitalised).
  std::string detailed() const;

  SqlError& with_native_code(std::int64_t code) { native_code_ = code; return *this; }
  SqlError& with_detail(std::optional<std::string> v) { detail_ = std::move(v); return *this; }
  SqlError& with_hint(std::optional<std::string> v) { hint_ = std::move(v); return *this; }
  SqlError& with_where(std::optional<std::string> v) { where_ = std::move(v); return *this; }
  SqlError& with_constraint(std::optional<std::string> v) { constraint_ = std::move(v); return *this; }
  SqlError& with_table(std::optional<std::string> v) { table_ = std::move(v); return *this; }
  SqlError& with_query(std::string_view sql) { query_ = std::string(sql); return *this; }

 private:
  SqlErrorKind kind_;
  Backend backend_;
  bool server_reported_ = false;
  std::string message_;
  std::optional<std::string> sqlstate_;
  std::int64_t native_code_ = 0;
  std::optional<std::string> detail_, hint_, where_, constraint_, table_, query_;
};

// The kind a SQLSTATE stands for (class 23 integrity codes, 42601, class 08,
// 57014, ...); Other when it names none of them.
SqlErrorKind kind_from_sqlstate(std::string_view sqlstate) noexcept;

}  // namespace rudivir::sql
