/*
 * Adapts SQL text and driver errors for the stores: placeholders are numbered in one pass over the
 * bytes, and failures are recognised by their message or wrapped in redacted form.
 */
#include "stores/sql_dialect.h"

#include <fmt/format.h>

#include "sql/log_safe_error.h"

namespace rudivir::stores {

// For example, "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2".
std::string rewrite_placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  bool in_literal = false;
  unsigned count = 0;
  // Byte-wise is enough: `'` and `?` never occur inside a multi-byte UTF-8 sequence.
  for (char c : sql) {
    if (c == '\'') {
      in_literal = !in_literal;
      out.push_back(c);
    } else if (c == '?' && !in_literal) {
      // Raised before it is written, because numbering starts at $1.
      ++count;
      fmt::format_to(std::back_inserter(out), "${}", count);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_already_exists_error(std::string_view message) noexcept {
  return message.find("already exists") != std::string_view::npos ||
         message.find("duplicate key") != std::string_view::npos ||
         message.find("UNIQUE constraint failed") != std::string_view::npos;
}

DetectedBackend detect_backend(const sql::Pool& pool) noexcept {
  return DetectedBackend{pool.backend() == sql::Backend::Postgres, pool.backend_name()};
}

core::DurabilityError sql_failure(std::string_view operation, const sql::SqlError& error) {
  return core::DurabilityError::storage(std::string(operation) + " failed: " + sql::log_safe_error(error));
}

}  // namespace rudivir::stores
