// Connection URLs of the SQL client. The scheme fixes the back end:
//   postgres:// or postgresql://   PostgreSQL
//   mysql:// or mariadb://         MariaDB / MySQL
//   sqlite::memory:, sqlite://:memory:, sqlite://PATH, sqlite:PATH   SQLite
// (sqlite:///abs/path.db is the absolute path /abs/path.db; sqlite://rel.db
// a relative one).
//
// Server URLs: scheme://[user[:password]@]host[:port][/database][?key=value&...]
// User, password, host and database are percent-decoded (a "+" stays a plus
// sign there); query keys and values are form-decoded ("+" is a space).
// A decoded NUL byte or invalid UTF-8 is refused, so a credential is never cut
// short by code that stops at a NUL. Error messages never repeat the URL.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/backend.h"
#include "sql/error.h"

namespace rudivir::sql {

enum class SqliteMode : std::uint8_t { ReadOnly, ReadWrite, ReadWriteCreate };

struct ConnectionUrl {
  Backend backend = Backend::Sqlite;

  // SQLite: the file path (empty for memory), whether it is an in-memory
  // database, and the open mode (query "mode=ro|rw|rwc", default rwc).
  std::string path;
  bool memory = false;
  SqliteMode mode = SqliteMode::ReadWriteCreate;

  // PostgreSQL and MariaDB.
  std::string host;  // empty: the client library's default (local socket)
  std::optional<std::uint16_t> port;
  std::string user;
  std::optional<std::string> password;
  std::string database;

  // Decoded query parameters in URL order; each driver says which it takes.
  std::vector<std::pair<std::string, std::string>> options;

  static std::expected<ConnectionUrl, SqlError> parse(std::string_view url);
};

// Percent-decodes one URL component: "%XX" becomes its byte, a "%" not
// followed by two hex digits stays literal; with `plus_is_space` a "+" becomes
// a space (form encoding). nullopt when the result holds a NUL byte or is not
// valid UTF-8.
std::optional<std::string> percent_decode(std::string_view raw, bool plus_is_space);

}  // namespace rudivir::sql
