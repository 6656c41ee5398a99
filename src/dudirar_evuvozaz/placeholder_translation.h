// Statements of the framework are written with ? placeholders. PostgreSQL needs $1,
// $2, ...: translate_placeholders rewrites each ? outside quoted identifiers, strings,
// dollar-quoted strings and comments. SQLite and MySQL take ? as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

inline constexpr std::size_t kMaxPlaceholders = 65535;

struct PlaceholderLimitError {
  std::size_t count = 0;
  std::size_t max = kMaxPlaceholders;
  // "SQL exceeds Postgres `?` placeholder limit (count=..., max=...)".
  std::string display() const;
};

std::expected<std::string, PlaceholderLimitError> translate_placeholders(std::string_view sql, Dialect dialect);

}  // namespace rudivir::dudirar_evuvozaz
