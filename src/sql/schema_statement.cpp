#include "sql/schema_statement.h"

namespace rudivir::sql {

namespace {
// A race is lost to one committed winner; a few more attempts cover creators that
// arrive while the retry runs.
constexpr int kAttempts = 4;
}  // namespace

bool lost_schema_creation_race(const SqlError& error) noexcept {
  if (error.kind() == SqlErrorKind::UniqueViolation) return true;
  const auto& state = error.sqlstate();
  return state && (*state == "42P07" || *state == "42710");
}

std::expected<void, SqlError> execute_schema_statement(Pool& pool, std::string_view statement) {
  for (int attempt = 1;; ++attempt) {
    auto done = pool.execute(statement);
    if (done) return {};
    if (attempt == kAttempts || !lost_schema_creation_race(done.error())) {
      return std::unexpected(std::move(done.error()));
    }
  }
}

}  // namespace rudivir::sql
