/*
 * Compares model definitions with the live schema, turns the differences into SQL for both
 * directions, and runs that SQL while recording it in a tracking table. Data flows from bound
 * models through compute_schema_diff and build_migration_sql into a Migration; apply stores both
 * statement lists as text, so that rollback can later run the stored down list without the models.
 * Statements and tracking row share one transaction except on MySQL, where they run one after
 * another. A separate path, upgrade_key_within_tenant, replaces a live single-column primary key
 * by the model's newer form and writes no tracking row.
 */
#include "dudirar_evuvozaz/migration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/log.h"
#include "core/unicode_case.h"
#include "crypto/sha.h"
#include "dudirar_evuvozaz/identifier.h"
#include "dudirar_evuvozaz/placeholder_translation.h"
#include "dudirar_evuvozaz/query.h"
#include "dudirar_evuvozaz/sql_cast_hints.h"
#include "sql/log_safe_error.h"
#include "utf8/utf8.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

using Err = VuzuvozuError;
using K = FieldType::Kind;

// Stands between statements in the up_sql and down_sql columns: the list A, B is stored as A, a
// newline, three dashes, a newline, B. With another value here, split_statements could no longer
// take apart rows that are already stored.
constexpr std::string_view kSeparator = "\n---\n";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Undoes join with kSeparator. In "A\n---\nB" the separator is found at 1, "A" is kept, 1 + 5
// characters are removed and "B" remains. Pieces of white space alone are dropped, so an empty
// column gives an empty list; other pieces keep their own spacing.
std::vector<std::string> split_statements(std::string_view stored) {
  std::vector<std::string> out;
  while (true) {
    const auto at = stored.find(kSeparator);
    const std::string_view piece = stored.substr(0, at);
    if (!utf8::trim_white_space(piece).empty()) out.emplace_back(piece);
    // With no separator left, substr(0, npos) has already taken the whole rest, so the last
    // statement is in out before the loop ends.
    if (at == std::string_view::npos) break;
    stored.remove_prefix(at + kSeparator.size());
  }
  return out;
}

// The result points into models and holds only while that vector is left unchanged; it is null
// when no model has the table.
const ModelDefinition* model_for_table(const std::vector<ModelDefinition>& models, std::string_view table) {
  for (const auto& m : models) {
    if (m.table() == table) return &m;
  }
  return nullptr;
}

// The SQL literal that rows already in the table receive when a NOT NULL column is added. It must
// be valid for the column's type: a native PostgreSQL timestamp or uuid column rejects an empty
// string, hence the two pg_native cases.
std::string_view added_default(const FieldType& type, Dialect dialect, bool native) {
  const bool pg_native = dialect == Dialect::Postgres && native;
  switch (type.base().kind()) {
    case K::Integer:
    case K::Float: return "0";
    case K::Boolean: return "false";
    case K::Json: return "'{}'";
    case K::Vector: return "'[]'";
    case K::Timestamp: return pg_native ? "now()" : "''";
    case K::Uuid: return pg_native ? "'00000000-0000-0000-0000-000000000000'" : "''";
    default: return "''";
  }
}

// Gives nothing both for a missing column and for a value that is not a string, so callers choose
// their own fallback. tracking_row_string is the strict counterpart that reports an error.
std::optional<std::string> text_of(const core::ValueMap& row, std::string_view column) {
  const core::Value* v = row.get(column);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->string_unchecked().view());
}

// Reads counts and key flags alike: a missing column, a null or a value that is not an integer
// counts as "no" instead of failing.
bool positive_integer(const core::ValueMap& row, std::string_view column) {
  const core::Value* v = row.get(column);
  return v && v->is_integer() && v->integer_unchecked() > 0;
}

std::string utc_compact(core::Timestamp t) {
  // Rounds down before 1970 too, where plain division would round towards zero: for -1 it gives
  // (-1 - 86399) / 86400 = -1, and rest becomes -1 + 86400 = 86399, printed as 235959.
  const std::int64_t days = t.secs >= 0 ? t.secs / 86400 : (t.secs - 86399) / 86400;
  const std::int64_t rest = t.secs - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  core::civil_from_days(days, y, m, d);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", y, m, d, rest / 3600, rest / 60 % 60, rest % 60);
}

// The catalogues report a type without its length ("tinyint" for TINYINT(1)), MySQL keys
// TEXT columns as VARCHAR(255) and MariaDB keeps JSON as LONGTEXT: none of these is a
// difference the model asks to migrate.
bool same_column_type(const LiveColumn& live, const FieldDef& f, Dialect dialect, bool native) {
  // Cuts the type at its first parenthesis and then the spaces left at the end, so "varchar(255)"
  // becomes "varchar". Both sides pass through it, which means that a change of length alone is no
  // difference.
  auto base = [](std::string t) {
    if (const auto paren = t.find('('); paren != std::string::npos) t.erase(paren);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  std::string expected = normalize_sql_type(f.field_type.sql_type(dialect, native));
  const std::string actual = base(normalize_sql_type(live.data_type));
  if (dialect == Dialect::MySql) {
    // build_migration_sql makes the same substitution for unique and indexed fields. If the two
    // disagreed, a column it had just added would show up as modified in the next diff.
    if (expected == "text" && (f.primary_key || f.unique || f.indexed)) expected = "varchar";
    if (expected == "json" && actual == "longtext") return true;
  }
  return actual == base(expected);
}

Err migration_failed(std::string text) { return Err::migration(std::move(text)); }

}  // namespace

// Each table or column adds its up and down statements together, so both lists cover the same
// changes. The first name or model that fails ends the build with its error, and no partial result
// is returned. Columns in diff.modified_columns produce no statements.
std::expected<MigrationStatements, Err> build_migration_sql(const SchemaDiff& diff, Dialect dialect,
                                                            const std::vector<ModelDefinition>& models) {
  MigrationStatements out;
  std::vector<std::string> drops;
  for (const auto& table : diff.new_tables) {
    const ModelDefinition* model = model_for_table(models, table);
    // A table name without a model is passed over silently, as there are no fields to create it
    // from.
    if (!model) continue;
    auto create = build_create_table_sql(*model);
    if (!create) return std::unexpected(std::move(create.error()));
    for (auto& st : *create) out.up.push_back(std::move(st));
    auto quoted = checked_quote(table, dialect);
    if (!quoted) return std::unexpected(std::move(quoted.error()));
    // Dropping the table takes its indexes along, so one down statement answers all the statements
    // of the create.
    out.down.push_back("DROP TABLE IF EXISTS " + *quoted);
  }
  for (const auto& added : diff.added_columns) {
    auto table = checked_quote(added.table, dialect);
    if (!table) return std::unexpected(std::move(table.error()));
    auto column = checked_quote(added.field.name, dialect);
    if (!column) return std::unexpected(std::move(column.error()));
    const auto mode = diff.table_type_modes.find(added.table);
    // compute_schema_diff fills this map per table; a table without an entry is treated as not
    // native.
    const bool native = mode != diff.table_type_modes.end() && mode->second;
    const FieldDef& f = added.field;
    std::string_view type = f.field_type.sql_type(dialect, native);
    // MySQL cannot key a TEXT column without a prefix length.
    if (dialect == Dialect::MySql && type == "TEXT" && (f.unique || f.indexed)) type = "VARCHAR(255)";
    std::string definition = *column + " " + std::string(type);
    if (const ModelDefinition* model = model_for_table(models, added.table); dialect == Dialect::MySql && model) {
      // The collation questions are asked of a model bound to this dialect; one bound to another
      // dialect is converted in a copy, and the caller's model stays as it is.
      const ModelDefinition bound = model->dialect() == dialect ? *model : model->apply_dialect({.dialect = dialect});
      // MySQL reads the character set as part of the data type, so this has to follow the type
      // directly and come before NOT NULL and DEFAULT.
      if (bound.compares_exactly(f.name)) definition += " CHARACTER SET utf8mb4 COLLATE " + std::string(bound.exact_collation());
    }
    // Existing rows need a value for a NOT NULL column, so the definition carries a default: a
    // required Integer field ends in NOT NULL DEFAULT 0. A nullable column gets neither, and its
    // old rows read as NULL.
    if (!f.nullable && !f.primary_key) {
      definition += " NOT NULL DEFAULT ";
      definition += added_default(f.field_type, dialect, native);
    }
    if (f.unique) definition += " UNIQUE";
    out.up.push_back("ALTER TABLE " + *table + " ADD COLUMN " + definition);
    out.down.push_back("ALTER TABLE " + *table + " DROP COLUMN " + *column);
  }
  return out;
}

std::string migration_version_id(const SchemaDiff& diff) { return migration_version_id(diff, core::Timestamp::now()); }

// Builds the id from the time and the changes: at second 0, a new table users and a column age
// added to orders give 19700101_000000_create_users_and_add_age_orders. The fixed-width time comes
// first so that sorting ids as text sorts them by time, which list_applied and status build on.
// Modified columns are not named, so a diff with nothing else ends in schema_change.
std::string migration_version_id(const SchemaDiff& diff, core::Timestamp at) {
  std::vector<std::string> parts;
  for (const auto& t : diff.new_tables) parts.push_back("create_" + t);
  for (const auto& a : diff.added_columns) parts.push_back("add_" + a.field.name + "_" + a.table);
  return utc_compact(at) + "_" + (parts.empty() ? std::string("schema_change") : join(parts, "_and_"));
}

// Names only the kinds of change that occur, for example "1 new table(s), 2 new column(s)".
std::string migration_description(const SchemaDiff& diff) {
  std::vector<std::string> parts;
  if (!diff.new_tables.empty()) parts.push_back(fmt::format("{} new table(s)", diff.new_tables.size()));
  if (!diff.added_columns.empty()) parts.push_back(fmt::format("{} new column(s)", diff.added_columns.size()));
  if (!diff.modified_columns.empty()) parts.push_back(fmt::format("{} modified column(s)", diff.modified_columns.size()));
  return parts.empty() ? "no changes" : join(parts, ", ");
}

// Hashes the up statements in order, each closed by a newline, so that "a", "b" and the single
// statement "ab" give different input. The down statements do not enter the checksum.
std::string migration_checksum(const std::vector<std::string>& up_sql) {
  std::string all;
  for (const auto& s : up_sql) {
    all += s;
    all += '\n';
  }
  return crypto::sha256_hex(std::string_view(all));
}

// Brings short PostgreSQL names to the long spelling its information_schema reports, after
// trimming and lower-casing: " INT8 " becomes "bigint". Both the model's type and the live type
// must go through it before they are compared.
std::string normalize_sql_type(std::string_view type) {
  const std::string out = core::ascii_to_lower(utf8::trim_white_space(type));
  if (out == "int8") return "bigint";
  if (out == "bool") return "boolean";
  if (out == "float8") return "double precision";
  if (out == "timestamp") return "timestamp without time zone";
  if (out == "timestamptz") return "timestamp with time zone";
  return out;
}

// Fails on a missing column or a value of another type and names the column in the error, so a
// damaged tracking row is reported instead of being read as empty text.
std::expected<std::string, Err> tracking_row_string(const core::ValueMap& row, std::string_view column) {
  const core::Value* v = row.get(column);
  if (!v) return std::unexpected(migration_failed(fmt::format("missing column {} in migration tracking table row", column)));
  if (!v->is_string()) {
    return std::unexpected(migration_failed(fmt::format("expected string for column {}, got {}", column, v->debug())));
  }
  return std::string(v->string_unchecked().view());
}

// Reads the live columns with the dialect's own catalogue. An empty optional means that the table
// does not exist, which compute_schema_diff turns into a new table; an error means that the
// catalogue could not be read, and the two must not be mixed up.
std::expected<std::optional<std::vector<LiveColumn>>, Err> introspect_table(Vuzuvozu& engine, std::string_view table) {
  using Out = std::optional<std::vector<LiveColumn>>;
  std::vector<LiveColumn> columns;
  switch (engine.dialect()) {
    case Dialect::Sqlite: {
      if (!is_valid_sql_identifier(table)) {
        return std::unexpected(migration_failed(fmt::format("refusing to introspect table with invalid name ({})",
                                                            classified_fingerprint(table))));
      }
      auto present = engine.execute_raw("SELECT COUNT(*) as cnt FROM sqlite_master WHERE type='table' AND name=?",
                                        {{core::Value(table)}});
      if (!present) return std::unexpected(std::move(present.error()));
      if (present->empty() || !positive_integer(present->front(), "cnt")) return Out();
      auto rows = engine.execute_raw("PRAGMA table_info(" + quote_identifier(table, Dialect::Sqlite) + ")", {});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        const core::Value* notnull = row.get("notnull");
        // SQLite reports the opposite of what LiveColumn holds: notnull 1 becomes nullable false.
        // A missing value leaves the column nullable. The pk value is the column's place in the
        // key counted from 1, so a positive number means membership.
        columns.push_back({text_of(row, "name").value_or(""), text_of(row, "type").value_or(""),
                           !(notnull && notnull->is_integer() && notnull->integer_unchecked() != 0),
                           positive_integer(row, "pk")});
      }
      return Out(std::move(columns));
    }
    case Dialect::Postgres: {
      // The table name fills two placeholders, one in the key subquery and one in the outer
      // filter, so it is passed twice.
      auto rows = engine.execute_raw(
          "SELECT column_name, data_type, is_nullable, CASE WHEN column_name IN (  SELECT kcu.column_name FROM "
          "information_schema.key_column_usage kcu   JOIN information_schema.table_constraints tc   ON "
          "kcu.constraint_name = tc.constraint_name   WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_name = ?) "
          "THEN 1 ELSE 0 END as is_pk FROM information_schema.columns WHERE table_name = ? AND table_schema = 'public' "
          "ORDER BY ordinal_position",
          {{core::Value(table), core::Value(table)}});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        const auto nullable = text_of(row, "is_nullable");
        // Without an is_nullable value the column counts as nullable, the same choice as in the
        // SQLite branch.
        columns.push_back({text_of(row, "column_name").value_or(""), text_of(row, "data_type").value_or(""),
                           !nullable || *nullable == "YES", positive_integer(row, "is_pk")});
      }
      break;
    }
    case Dialect::MySql: {
      // The lower-case aliases fix the names under which the loop looks up each value, whatever
      // case the server uses for its catalogue columns.
      auto rows = engine.execute_raw(
          "SELECT COLUMN_NAME as column_name, DATA_TYPE as data_type, IS_NULLABLE as is_nullable, COLUMN_KEY as "
          "column_key FROM information_schema.columns WHERE table_name = ? AND table_schema = DATABASE() ORDER BY "
          "ordinal_position",
          {{core::Value(table)}});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        const auto nullable = text_of(row, "is_nullable");
        columns.push_back({text_of(row, "column_name").value_or(""), text_of(row, "data_type").value_or(""),
                           !nullable || *nullable == "YES", text_of(row, "column_key") == "PRI"});
      }
      break;
    }
  }
  // Both information_schema queries answer an unknown table with no rows, so an empty list is read
  // as "no such table".
  if (columns.empty()) return Out();
  return Out(std::move(columns));
}

// Only reads the database. The models should already be bound to the engine, as generate_migration
// and status do, since table names, type modes and fields are taken from them directly. Live
// columns that no model field names are ignored, so nothing is ever proposed for removal.
std::expected<SchemaDiff, Err> compute_schema_diff(const std::vector<ModelDefinition>& models, Vuzuvozu& engine) {
  SchemaDiff diff;
  for (const auto& m : models) {
    const bool native = m.type_mode() == kPgNative;
    diff.table_type_modes[m.table()] = native;
    auto live = introspect_table(engine, m.table());
    if (!live) return std::unexpected(std::move(live.error()));
    if (!*live) {
      diff.new_tables.push_back(m.table());
      // A new table is created with all its fields, so comparing its columns as well would list
      // them twice.
      continue;
    }
    for (const auto& f : m.fields()) {
      const auto column = std::find_if((*live)->begin(), (*live)->end(), [&](const LiveColumn& c) { return c.name == f.name; });
      if (column == (*live)->end()) {
        diff.added_columns.push_back({m.table(), f});
        continue;
      }
      if (!same_column_type(*column, f, engine.dialect(), native)) {
        // The entry keeps the live type, nullability and key membership beside the wanted field,
        // but only a difference in type leads to an entry.
        diff.modified_columns.push_back(
            {m.table(), f.name, column->data_type, column->nullable, column->primary_key, f});
      }
    }
  }
  return diff;
}

// --- keys within the tenant ---

namespace {

// The live primary key of a table: its columns in key order and, on PostgreSQL, the
// constraint's name. No columns when the table has no primary key or does not exist.
struct LiveKey {
  std::vector<std::string> columns;
  std::string constraint;
};

// Works on the pool as well as on an open transaction, so that upgrade_key_within_tenant can look
// once without a lock and again under it with the same query. The queries return name and
// constraint in that order because the values are read by position; dialects without a constraint
// name select an empty text to keep the shape.
template <typename On>
std::expected<LiveKey, sql::SqlError> live_primary_key(On& on, Dialect dialect, std::string_view table) {
  std::string_view query;
  switch (dialect) {
    case Dialect::Sqlite: query = "SELECT name, '' AS conname FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk"; break;
    case Dialect::Postgres:
      // The numbering from WITH ORDINALITY keeps the columns in key order rather than table order.
      // For an unknown table to_regclass gives NULL, which matches no row, so the result is an
      // empty key and not an error.
      query =
          "SELECT a.attname::text AS name, c.conname::text AS conname FROM pg_constraint c CROSS JOIN LATERAL "
          "unnest(c.conkey) WITH ORDINALITY AS k(attnum, n) JOIN pg_attribute a ON a.attrelid = c.conrelid AND "
          "a.attnum = k.attnum WHERE c.conrelid = to_regclass($1) AND c.contype = 'p' ORDER BY k.n";
      break;
    case Dialect::MySql:
      query =
          "SELECT COLUMN_NAME AS name, '' AS conname FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = "
          "DATABASE() AND TABLE_NAME = ? AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION";
      break;
  }
  const sql::SqlValue name{std::string(table)};
  auto rows = on.query(query, sql::Params(&name, 1));
  if (!rows) return std::unexpected(std::move(rows.error()));
  LiveKey out;
  for (const auto& row : *rows) {
    auto column = row.get_text(std::size_t{0});
    if (!column) return std::unexpected(std::move(column.error()));
    out.columns.push_back(std::move(*column));
    auto constraint = row.get_text(std::size_t{1});
    if (!constraint) return std::unexpected(std::move(constraint.error()));
    out.constraint = std::move(*constraint);
  }
  return out;
}

// True only for a key of exactly one column, the model's own: (id) is old, while (tenant, id) and
// an empty key are not. A missing table therefore never starts an upgrade.
bool is_old_key(const LiveKey& key, const ModelDefinition& model) {
  return key.columns.size() == 1 && key.columns.front() == model.primary_key_name();
}

// A statement of the key upgrade of `model`'s table failed.
std::unexpected<Err> key_upgrade_failed(const ModelDefinition& model, const sql::SqlError& e) {
  return std::unexpected(
      migration_failed(fmt::format("upgrading the key of table {}: {}", model.table(), sql::log_safe_error(e))));
}

// SQLite cannot drop a primary key: the rows move into a table of the new form, which then
// takes the old one's name.
std::expected<void, Err> rebuild_sqlite_table(sql::Transaction& tx, const ModelDefinition& model,
                                              const std::vector<std::string>& ddl) {
  auto failed = [&](const sql::SqlError& e) { return key_upgrade_failed(model, e); };
  // For orders this is orders_rekey. The longer name is checked on its own because the suffix
  // could push a valid name past the identifier rule.
  const std::string staging_name = model.table() + "_rekey";
  if (auto ok = validate_sql_identifier(staging_name); !ok) return std::unexpected(std::move(ok.error()));
  const std::string table = quote_identifier(model.table(), Dialect::Sqlite);
  const std::string staging = quote_identifier(staging_name, Dialect::Sqlite);
  const std::string create_prefix = "CREATE TABLE IF NOT EXISTS " + table + " (";
  // The create statement is reused under the staging name by cutting off this prefix, so the text
  // must match what build_create_table_sql writes. If that format changes, the upgrade stops here
  // before any table is touched.
  if (ddl.empty() || !ddl.front().starts_with(create_prefix)) {
    return std::unexpected(migration_failed("upgrading the key of table " + model.table() + ": no table statement"));
  }
  const sql::SqlValue name{model.table()};
  auto live = tx.query("SELECT name FROM pragma_table_info(?)", sql::Params(&name, 1));
  if (!live) return failed(live.error());
  std::string columns;
  // The copy list comes from the live table and names every column, so a different column order in
  // the new table does no harm. Model columns that the old table lacks are left out of the INSERT
  // and take their default.
  for (const auto& row : *live) {
    auto column = row.get_text(std::size_t{0});
    if (!column) return failed(column.error());
    // Nothing is dropped: a column the model does not know keeps the table as it was.
    if (!model.field_by_name(*column)) {
      return std::unexpected(migration_failed(fmt::format(
          "upgrading the key of table {}: column {} is not part of model {}; the table is left as it was",
          model.table(), classified_fingerprint(*column), model.name())));
    }
    if (!columns.empty()) columns += ", ";
    columns += quote_identifier(*column, Dialect::Sqlite);
  }
  // The order matters: a leftover staging table is removed, the new one created and filled, and
  // only then does the old table go, which frees its name for the rename. The caller's transaction
  // makes the five steps take effect together.
  const std::string steps[] = {
      "DROP TABLE IF EXISTS " + staging,
      "CREATE TABLE " + staging + " (" + ddl.front().substr(create_prefix.size()),
      "INSERT INTO " + staging + " (" + columns + ") SELECT " + columns + " FROM " + table,
      "DROP TABLE " + table,
      "ALTER TABLE " + staging + " RENAME TO " + table,
  };
  for (const auto& step : steps) {
    if (auto r = tx.execute(step); !r) return failed(r.error());
  }
  // The indexes went with the old table.
  for (std::size_t i = 1; i < ddl.size(); ++i) {
    // Starts at 1 because ddl[0] is the table statement already used above, and runs after the
    // rename because these statements name the final table.
    if (auto r = tx.execute(ddl[i]); !r) return failed(r.error());
  }
  return {};
}

}  // namespace

// Returns true only when this call changed the key; false covers a model without such a key, a
// table that is missing or already upgraded, and another upgrader that was faster. Calling it
// again is therefore harmless.
std::expected<bool, Err> upgrade_key_within_tenant(Vuzuvozu& engine, const ModelDefinition& model) {
  if (!model.is_key_within_tenant()) return false;
  const Dialect dialect = engine.dialect();
  auto failed = [&](const sql::SqlError& e) { return key_upgrade_failed(model, e); };
  // Most opens find the new form: one catalogue read, no lock.
  auto key = live_primary_key(engine.main_pool(), dialect, model.table());
  if (!key) return failed(key.error());
  if (!is_old_key(*key, model)) return false;
  // All statements and quoted names are prepared before the first change, so a model or name that
  // fails here leaves the database as it was.
  auto ddl = build_create_table_sql(model);
  if (!ddl) return std::unexpected(std::move(ddl.error()));
  auto quoted = checked_quote(model.table(), dialect);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  auto pk = checked_quote(model.primary_key_name(), dialect);
  if (!pk) return std::unexpected(std::move(pk.error()));

  if (dialect == Dialect::MySql) {
    // DDL commits by itself there: the pair's unique index first, then the old key goes.
    for (std::size_t i = 1; i < ddl->size(); ++i) {
      // Entry 0 would create the table, which already exists, so only the statements after it run.
      if (auto r = engine.main_pool().execute((*ddl)[i]); !r) return failed(r.error());
    }
    if (auto r = engine.main_pool().execute("ALTER TABLE " + *quoted + " DROP PRIMARY KEY"); !r) {
      // Another upgrader may have dropped it first.
      auto again = live_primary_key(engine.main_pool(), dialect, model.table());
      // When the key is no longer the old one, the failed drop means that the work was done
      // elsewhere, and the result is false instead of an error. If this second read fails as well,
      // the error of the drop is the one reported.
      if (again && !is_old_key(*again, model)) return false;
      return failed(r.error());
    }
  } else {
    // Taken before the key is read again, so that of two upgraders the second finds the
    // first one's table.
    auto tx = engine.main_pool().begin(sql::TxMode::Immediate);
    if (!tx) return failed(tx.error());
    if (dialect == Dialect::Postgres) {
      // PostgreSQL grants this lock to one transaction at a time and holds it until the end, so a
      // second upgrader waits here and then reads the key the first one left.
      if (auto r = tx->execute("LOCK TABLE " + *quoted + " IN ACCESS EXCLUSIVE MODE"); !r) return failed(r.error());
    }
    auto locked = live_primary_key(*tx, dialect, model.table());
    if (!locked) return failed(locked.error());
    // Leaving without a commit drops the transaction, which releases the lock with nothing
    // changed.
    if (!is_old_key(*locked, model)) return false;
    if (dialect == Dialect::Sqlite) {
      if (auto ok = rebuild_sqlite_table(*tx, model, *ddl); !ok) return std::unexpected(std::move(ok.error()));
    } else {
      // This name comes from the live catalogue and not from the model, so it gets the same check
      // and quoting before it enters the statement.
      auto constraint = checked_quote(locked->constraint, dialect);
      if (!constraint) return std::unexpected(std::move(constraint.error()));
      // The id column's NOT NULL is set explicitly, so that it does not depend on the primary key
      // dropped just before.
      const std::string steps[] = {
          "ALTER TABLE " + *quoted + " DROP CONSTRAINT " + *constraint,
          "ALTER TABLE " + *quoted + " ALTER COLUMN " + *pk + " SET NOT NULL",
      };
      for (const auto& step : steps) {
        if (auto r = tx->execute(step); !r) return failed(r.error());
      }
      for (std::size_t i = 1; i < ddl->size(); ++i) {
        if (auto r = tx->execute((*ddl)[i]); !r) return failed(r.error());
      }
    }
    if (auto r = tx->commit(); !r) return failed(r.error());
  }
  RUDIVIR_LOG(core::LogLevel::Info, "dudirar_evuvozaz::migration", "table key upgraded to (tenant, id)",
              {"event", "vuzuvozu.migration.key_within_tenant"}, {"table", model.table()});
  return true;
}

// --- the manager ---

std::expected<MigrationManager, Err> MigrationManager::create(std::string tracking_table) {
  // The later methods write table_ into their SQL without quotes, so the name must pass the
  // identifier rule before a manager can exist.
  if (auto ok = validate_sql_identifier(tracking_table); !ok) return std::unexpected(std::move(ok.error()));
  return MigrationManager(std::move(tracking_table));
}

// May be called any number of times: an existing table is left alone. apply, rollback and
// list_applied call it first, so their queries find a table even on a new database.
std::expected<void, Err> MigrationManager::ensure_tracking_table(Vuzuvozu& engine) const {
  // MySQL cannot use a TEXT column as a key without a prefix length, so version is VARCHAR(255)
  // there and TEXT elsewhere.
  auto r = engine.execute_statement(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (version {} PRIMARY KEY, description TEXT NOT NULL, checksum TEXT NOT NULL, "
      "up_sql TEXT NOT NULL, down_sql TEXT NOT NULL, applied_at TEXT NOT NULL){}",
      table_, engine.dialect() == Dialect::MySql ? "VARCHAR(255)" : "TEXT",
      engine.dialect() == Dialect::MySql ? " DEFAULT CHARSET=utf8mb4" : ""));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Only reads the schema and builds the Migration; nothing is executed or recorded until it is
// passed to apply. Finding no difference is reported as an error, so callers have to expect one
// when the schema is up to date.
std::expected<Migration, Err> MigrationManager::generate_migration(const std::vector<ModelDefinition>& models,
                                                                   Vuzuvozu& engine) const {
  std::vector<ModelDefinition> bound;
  bound.reserve(models.size());
  for (const auto& m : models) bound.push_back(engine.bind_model(m));
  auto diff = compute_schema_diff(bound, engine);
  if (!diff) return std::unexpected(std::move(diff.error()));
  if (diff->empty()) return std::unexpected(migration_failed("no schema differences found \u2014 nothing to migrate"));
  auto statements = build_migration_sql(*diff, engine.dialect(), bound);
  if (!statements) return std::unexpected(std::move(statements.error()));
  Migration out;
  out.version = migration_version_id(*diff);
  out.description = migration_description(*diff);
  // Has to come before the next line, which moves the statements out of the list being hashed.
  out.checksum = migration_checksum(statements->up);
  out.up_sql = std::move(statements->up);
  out.down_sql = std::move(statements->down);
  return out;
}

// Runs the statements and then the tracking-row statement: in one transaction where DDL is
// transactional, else one at a time, stopping at the first failure.
std::expected<void, Err> MigrationManager::run_recorded(Vuzuvozu& engine, std::string_view verb,
                                                        std::string_view version,
                                                        const std::vector<std::string>& statements,
                                                        std::string_view record_sql,
                                                        const std::vector<core::Value>& record_values) const {
  auto failed_at = [&](std::string_view statement, std::string_view error) {
    return migration_failed(fmt::format("failed to {} migration {} at statement {}: {}", verb, version, statement, error));
  };
  // Translated before any statement runs, so a record statement that cannot be translated fails
  // while the schema is still unchanged.
  auto record_text = translate_placeholders(record_sql, engine.dialect());
  if (!record_text) return std::unexpected(Err::query_build(record_text.error().display()));
  std::vector<sql::SqlValue> args;
  bind_values(args, record_values, {});
  if (engine.dialect() == Dialect::MySql) {
    auto batch = engine.execute_ddl_batch(statements);
    if (!batch) return std::unexpected(std::move(batch.error()));
    // The tracking row is written only when every outcome succeeded. MySQL commits DDL by itself,
    // so statements before a failed one stay in effect while the version stays unrecorded.
    for (const auto& outcome : *batch) {
      if (!outcome.succeeded) return std::unexpected(failed_at(outcome.statement, outcome.error.value_or("unknown error")));
    }
    auto r = engine.main_pool().execute(*record_text, args);
    if (!r) return std::unexpected(Err::from_driver(std::move(r.error())));
    return {};
  }
  auto tx = engine.main_pool().begin();
  if (!tx) return std::unexpected(Err::transaction_begin_failed(sql::log_safe_error(tx.error())));
  for (const auto& statement : statements) {
    // A failure drops `tx`, which rolls back every statement run before it.
    if (auto r = tx->execute(statement); !r) return std::unexpected(failed_at(statement, sql::log_safe_error(r.error())));
  }
  // Written in the same transaction as the schema change, so that the tracking table and the
  // schema change together or not at all.
  if (auto r = tx->execute(*record_text, args); !r) return std::unexpected(Err::from_driver(std::move(r.error())));
  if (auto r = tx->commit(); !r) return std::unexpected(Err::from_driver(std::move(r.error())));
  return {};
}

// Refuses a version that already has a row, before any of its statements run. The primary key on
// version backs this up: if two callers both pass the check, the second INSERT of the same version
// fails.
std::expected<void, Err> MigrationManager::apply(const Migration& migration, Vuzuvozu& engine) const {
  if (auto ok = ensure_tracking_table(engine); !ok) return ok;
  auto seen = engine.execute_raw(fmt::format("SELECT COUNT(*) as cnt FROM {} WHERE version = ?", table_),
                                 {{core::Value(migration.version)}});
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (!seen->empty() && positive_integer(seen->front(), "cnt")) {
    return std::unexpected(migration_failed(fmt::format("migration version {} has already been applied", migration.version)));
  }
  // Stored as RFC 3339 text because applied_at is a TEXT column; list_applied parses the same
  // format back.
  const std::string applied_at =
      core::format_rfc3339(core::Timestamp::now(), core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
  return run_recorded(engine, "apply", migration.version, migration.up_sql,
                      fmt::format("INSERT INTO {} (version, description, checksum, up_sql, down_sql, applied_at) VALUES "
                                  "(?, ?, ?, ?, ?, ?)",
                                  table_),
                      {core::Value(migration.version), core::Value(migration.description),
                       core::Value(migration.checksum), core::Value(join(migration.up_sql, kSeparator)),
                       core::Value(join(migration.down_sql, kSeparator)), core::Value(applied_at)});
}

// Runs the down statements stored when the version was applied, so later changes to the models
// have no influence. Deleting the row afterwards lets the same version be applied again. A version
// stored with an empty down_sql runs no statements and only loses its row.
std::expected<void, Err> MigrationManager::rollback(std::string_view version, Vuzuvozu& engine) const {
  if (auto ok = ensure_tracking_table(engine); !ok) return ok;
  auto rows = engine.execute_raw(fmt::format("SELECT down_sql FROM {} WHERE version = ?", table_),
                                 {{core::Value(version)}});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) {
    return std::unexpected(migration_failed(fmt::format("migration version {} not found in tracking table", version)));
  }
  const auto down = text_of(rows->front(), "down_sql");
  if (!down) return std::unexpected(migration_failed("down_sql column is missing or not a string"));
  return run_recorded(engine, "rollback", version, split_statements(*down),
                      fmt::format("DELETE FROM {} WHERE version = ?", table_), {core::Value(version)});
}

// Rebuilds each Migration from its row, oldest version first. One row with a missing or non-text
// column fails the whole call.
std::expected<std::vector<Migration>, Err> MigrationManager::list_applied(Vuzuvozu& engine) const {
  if (auto ok = ensure_tracking_table(engine); !ok) return std::unexpected(std::move(ok.error()));
  auto rows = engine.execute_raw(
      fmt::format("SELECT version, description, checksum, up_sql, down_sql, applied_at FROM {} ORDER BY version ASC",
                  table_),
      {});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Migration> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string texts[6];
    const char* names[] = {"version", "description", "checksum", "up_sql", "down_sql", "applied_at"};
    for (std::size_t i = 0; i < 6; ++i) {
      auto text = tracking_row_string(row, names[i]);
      if (!text) return std::unexpected(std::move(text.error()));
      texts[i] = std::move(*text);
    }
    // The columns are read in SELECT order, but Migration takes the checksum after the two
    // statement lists, so texts[2] comes after texts[3] and texts[4].
    Migration m{std::move(texts[0]), std::move(texts[1]), split_statements(texts[3]), split_statements(texts[4]),
                std::move(texts[2]), std::nullopt};
    // A time that does not parse leaves applied_at empty, and the migration is still listed.
    if (auto at = core::parse_rfc3339(texts[5])) m.applied_at = *at;
    out.push_back(std::move(m));
  }
  return out;
}

// Sets the recorded history beside a fresh diff of the models. What is pending is counted in
// schema differences, not in migrations: one new table and two new columns give 3, though one
// generated migration would hold them all.
std::expected<MigrationStatus, Err> MigrationManager::status(const std::vector<ModelDefinition>& models,
                                                             Vuzuvozu& engine) const {
  auto applied = list_applied(engine);
  if (!applied) return std::unexpected(std::move(applied.error()));
  std::vector<ModelDefinition> bound;
  bound.reserve(models.size());
  for (const auto& m : models) bound.push_back(engine.bind_model(m));
  auto diff = compute_schema_diff(bound, engine);
  if (!diff) return std::unexpected(std::move(diff.error()));
  MigrationStatus out;
  out.applied_count = applied->size();
  // list_applied sorts by version in ascending order, so the last entry has the highest version;
  // with no entries the field stays unset.
  if (!applied->empty()) out.last_applied_version = applied->back().version;
  out.pending_count = diff->new_tables.size() + diff->added_columns.size() + diff->modified_columns.size();
  out.has_pending = out.pending_count > 0;
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz
