// Schema migrations: compare models with the live schema (only additions yield statements;
// a column whose type differs is counted, never altered), turn the difference into a
// migration (version, description, checksum, forward and backward statements), apply it,
// roll it back, list what was applied and report what is pending. Applied migrations are
// rows of a tracking table whose name the manager is given.
//
// On PostgreSQL and SQLite a migration's statements and its tracking row run in one
// transaction, so a failing statement leaves schema and tracking table as they were.
// MariaDB commits every DDL statement by itself: there statements run one at a time and a
// failure leaves the earlier ones applied and the migration unrecorded.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "core/value.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

struct AddedColumn {
  std::string table;
  FieldDef field;
};

struct ModifiedColumn {
  std::string table;
  std::string column;
  std::string live_type;  // as the catalogue reports it
  bool live_nullable = true;
  bool live_primary_key = false;
  FieldDef field;
};

struct SchemaDiff {
  std::vector<std::string> new_tables;
  std::vector<AddedColumn> added_columns;
  std::vector<ModifiedColumn> modified_columns;
  // The model's PostgreSQL native-type flag per table.
  std::map<std::string, bool> table_type_modes;

  bool empty() const noexcept { return new_tables.empty() && added_columns.empty() && modified_columns.empty(); }
};

struct LiveColumn {
  std::string name;
  std::string data_type;
  bool nullable = true;
  bool primary_key = false;
};

struct Migration {
  std::string version;
  std::string description;
  std::vector<std::string> up_sql;
  std::vector<std::string> down_sql;
  std::string checksum;
  std::optional<core::Timestamp> applied_at;
};

struct MigrationStatus {
  std::size_t applied_count = 0;
  std::optional<std::string> last_applied_version;
  bool has_pending = false;
  std::size_t pending_count = 0;
};

struct MigrationStatements {
  std::vector<std::string> up;
  std::vector<std::string> down;
};

// New tables first (CREATE TABLE and its indexes; DROP TABLE backward), then added columns
// (ADD COLUMN with a default for NOT NULL ones; DROP COLUMN backward). Every name passes the
// identifier rule before it is quoted; index names "idx_<table>_<column>" too.
std::expected<MigrationStatements, VuzuvozuError> build_migration_sql(const SchemaDiff& diff, Dialect dialect,
                                                                      const std::vector<ModelDefinition>& models);
// "<UTC %Y%m%d_%H%M%S>_create_<t>_and_add_<c>_<t>", or "..._schema_change".
std::string migration_version_id(const SchemaDiff& diff);
std::string migration_version_id(const SchemaDiff& diff, core::Timestamp at);
// "1 new table(s), 2 new column(s)", or "no changes".
std::string migration_description(const SchemaDiff& diff);
// SHA-256 of the statements, each followed by a line feed, as 64 lower-case hex digits.
std::string migration_checksum(const std::vector<std::string>& up_sql);
// Trimmed, ASCII lower-cased, PostgreSQL's short names mapped to the long ones.
std::string normalize_sql_type(std::string_view type);
// A text column of a tracking-table row, or the migration error naming it.
std::expected<std::string, VuzuvozuError> tracking_row_string(const core::ValueMap& row, std::string_view column);

// The live columns of a table for the engine's dialect; none when the table is absent.
std::expected<std::optional<std::vector<LiveColumn>>, VuzuvozuError> introspect_table(Vuzuvozu& engine,
                                                                                      std::string_view table);
std::expected<SchemaDiff, VuzuvozuError> compute_schema_diff(const std::vector<ModelDefinition>& models,
                                                             Vuzuvozu& engine);

// A model whose key holds within the tenant, on a table made when its primary key alone was
// the key: the table is given the pair as its key and keeps every row (SQLite copies it into
// a table of the new form, the others drop the old key). True when the table was changed;
// false when it is absent or already has the pair. Safe against a concurrent upgrader.
std::expected<bool, VuzuvozuError> upgrade_key_within_tenant(Vuzuvozu& engine, const ModelDefinition& bound_model);

class MigrationManager {
 public:
  static constexpr std::string_view kDefaultTable = "_rudivir_migrations";

  // The tracking table's name must be an SQL identifier: it is written into statements.
  static std::expected<MigrationManager, VuzuvozuError> create(std::string tracking_table = std::string(kDefaultTable));

  const std::string& tracking_table() const noexcept { return table_; }

  std::expected<void, VuzuvozuError> ensure_tracking_table(Vuzuvozu& engine) const;
  // Models are bound to the engine's dialect first. Writes nothing.
  std::expected<Migration, VuzuvozuError> generate_migration(const std::vector<ModelDefinition>& models,
                                                             Vuzuvozu& engine) const;
  std::expected<void, VuzuvozuError> apply(const Migration& migration, Vuzuvozu& engine) const;
  std::expected<void, VuzuvozuError> rollback(std::string_view version, Vuzuvozu& engine) const;
  // By version, ascending.
  std::expected<std::vector<Migration>, VuzuvozuError> list_applied(Vuzuvozu& engine) const;
  std::expected<MigrationStatus, VuzuvozuError> status(const std::vector<ModelDefinition>& models,
                                                       Vuzuvozu& engine) const;

 private:
  explicit MigrationManager(std::string table) : table_(std::move(table)) {}
  std::expected<void, VuzuvozuError> run_recorded(Vuzuvozu& engine, std::string_view verb, std::string_view version,
                                                  const std::vector<std::string>& statements,
                                                  std::string_view record_sql,
                                                  const std::vector<core::Value>& record_values) const;
  std::string table_;
};

}  // namespace rudivir::dudirar_evuvozaz
