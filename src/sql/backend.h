// The three database back ends the SQL client speaks, and their driver names.
#pragma once

#include <cstdint>
#include <string_view>

namespace rudivir::sql {

enum class Backend : std::uint8_t { Sqlite, Postgres, MySql };

// The driver name a connection reports: "SQLite", "PostgreSQL" or "MySQL"
// (MariaDB servers report "MySQL" too). Callers that pick a statement form
// compare it without regard to ASCII case.
constexpr std::string_view backend_name(Backend backend) noexcept {
  switch (backend) {
    case Backend::Sqlite: return "SQLite";
    case Backend::Postgres: return "PostgreSQL";
    case Backend::MySql: return "MySQL";
  }
  return "unknown";
}

}  // namespace rudivir::sql
