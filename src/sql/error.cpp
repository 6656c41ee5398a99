/*
 * Builds database-reported errors, renders an error as text for people, and sorts SQLSTATE codes
 * into kinds. The flag set by from_server decides which of two layouts detailed() writes: the full
 * Database record, or a short one titled by kind. Both layouts append to one string through the
 * quoting helpers, so values are escaped alike. The SQLSTATE mapping is a separate pure function:
 * from_server stores the kind it is given and does not derive it from the code.
 */
#include "sql/error.h"

namespace rudivir::sql {

std::string_view error_kind_name(SqlErrorKind kind) noexcept {
  switch (kind) {
    case SqlErrorKind::Config: return "config";
    case SqlErrorKind::Connection: return "connection";
    case SqlErrorKind::Timeout: return "timeout";
    case SqlErrorKind::UniqueViolation: return "unique violation";
    case SqlErrorKind::ForeignKey: return "foreign key";
    case SqlErrorKind::NotNull: return "not null";
    case SqlErrorKind::Check: return "check";
    case SqlErrorKind::Syntax: return "syntax";
    case SqlErrorKind::Usage: return "usage";
    case SqlErrorKind::Decode: return "decode";
    case SqlErrorKind::Other: return "other";
  }
  return "other";
}

SqlError SqlError::from_server(SqlErrorKind kind, Backend backend, std::string message,
                               std::optional<std::string> sqlstate) {
  SqlError e(kind, backend, std::move(message));
  e.server_reported_ = true;
  e.sqlstate_ = std::move(sqlstate);
  return e;
}

namespace {

// Escapes only the double quote and the backslash, so a"b becomes "a\"b"; line breaks and other
// control characters pass through unchanged.
void append_quoted(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void append_field(std::string& out, std::string_view name, std::string_view v) {
  out += name;
  out += ": ";
  append_quoted(out, v);
}

// Writes its own leading comma, so it can only follow a field already written. An empty string
// gives Some(""), distinct from None.
void append_optional(std::string& out, std::string_view name, const std::optional<std::string>& v) {
  out += ", ";
  out += name;
  out += ": ";
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_quoted(out, *v);
  out += ')';
}

std::string_view kind_title(SqlErrorKind kind) {
  switch (kind) {
    case SqlErrorKind::Config: return "Config";
    case SqlErrorKind::Connection: return "Connection";
    case SqlErrorKind::Timeout: return "Timeout";
    case SqlErrorKind::Usage: return "Usage";
    case SqlErrorKind::Decode: return "Decode";
    // Kinds such as UniqueViolation or Syntax get this title when the error was not built by
    // from_server.
    default: return "Client";
  }
}

}  // namespace

std::string SqlError::detailed() const {
  std::string out;
  out.reserve(message_.size() + 96);
  if (!server_reported_) {
    out += kind_title(kind_);
    out += " { ";
    append_field(out, "backend", backend_name());
    out += ", ";
    append_field(out, "message", message_);
    out += " }";
    return out;
  }
  out += "Database { ";
  append_field(out, "backend", backend_name());
  append_optional(out, "code", sqlstate_);
  out += ", ";
  append_field(out, "message", message_);
  append_optional(out, "detail", detail_);
  append_optional(out, "hint", hint_);
  append_optional(out, "where", where_);
  append_optional(out, "constraint", constraint_);
  // Unlike the optional fields above, an absent query is left out entirely rather than shown as
  // None.
  if (query_) {
    out += ", ";
    append_field(out, "query", *query_);
  }
  out += " }";
  return out;
}

SqlErrorKind kind_from_sqlstate(std::string_view s) noexcept {
  if (s == "23505") return SqlErrorKind::UniqueViolation;
  if (s == "23503") return SqlErrorKind::ForeignKey;
  if (s == "23502") return SqlErrorKind::NotNull;
  if (s == "23514") return SqlErrorKind::Check;
  if (s == "42601") return SqlErrorKind::Syntax;
  if (s == "57014") return SqlErrorKind::Timeout;  // query_canceled (statement_timeout)
  // Must stay ahead of the class 08 prefix test, which would otherwise turn 08P01 into Connection;
  // 08006, for example, does fall through to it.
  if (s == "08P01") return SqlErrorKind::Usage;    // protocol violation: wrong parameter count
  if (s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03")
    return SqlErrorKind::Connection;  // connection exceptions, server shutting down
  return SqlErrorKind::Other;
}

}  // namespace rudivir::sql
