/*
 * Reads tables, columns, indexes, row counts and sample rows from SQLite, PostgreSQL or MySQL and
 * brings the answers into one common form. A switch on the engine's dialect picks the query, and
 * small row readers turn missing or oddly typed cells into defaults or skipped rows. A table name
 * is checked and quoted before it becomes part of a statement's text, while the catalog queries
 * bind it as a value. The get_ functions sit on top: they ask the SchemaCache first, and on a miss
 * run the matching inspector function and store its result. Errors are returned without being
 * stored, so the next call asks the database again.
 */
#include "dudirar_evuvozaz/inspector.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/unicode_case.h"
#include "dudirar_evuvozaz/identifier.h"
#include "utf8/utf8.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

using Err = VuzuvozuError;
using core::Value;

std::expected<std::string, Err> checked_table(const Vuzuvozu& engine, std::string_view table) {
  if (!is_valid_sql_identifier(table)) {
    return std::unexpected(
        Err::config(fmt::format("invalid table name for inspection ({})", classified_fingerprint(table))));
  }
  return quote_identifier(table, engine.dialect());
}

// A missing column, a NULL and a non-text value all give nullopt; the caller decides whether that
// skips the row or takes a default.
std::optional<std::string> text_of(const RawRow& row, std::string_view column) {
  const Value* v = row.get(column);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->string_unchecked().view());
}

// Tests for nonzero rather than 1 because SQLite's pk cell holds the column's position within the
// primary key: in a key over (a, b), b has 2. A missing or non-integer cell counts as false.
bool nonzero(const RawRow& row, std::string_view column) {
  const Value* v = row.get(column);
  return v && v->is_integer() && v->integer_unchecked() != 0;
}

// Nullopt means no default was reported. A default that arrives as something other than text is
// kept in its debug() form instead of being dropped.
std::optional<std::string> default_of(const RawRow& row, std::string_view column) {
  const Value* v = row.get(column);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return std::string(v->string_unchecked().view());
  return v->debug();
}

// Double quotes, an inner double quote doubled: an index name SQLite reported itself.
std::string sqlite_quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // The name a"b comes out as "a""b"; without the doubling, its quote would end the identifier
    // early.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Writes the cached form that column_from reads back, so keys and value types must change in both
// together. A column without a default still gets the default_value key, holding null, because the
// reader dereferences each key without checking that it exists.
Value column_value(const ColumnInfo& c) {
  core::ValueMap m;
  m.insert("name", Value(c.name));
  m.insert("data_type", Value(c.data_type));
  m.insert("is_nullable", Value(c.is_nullable));
  m.insert("is_primary_key", Value(c.is_primary_key));
  m.insert("default_value", c.default_value ? Value(*c.default_value) : Value());
  return Value(std::move(m));
}

// Accepts only objects built by column_value: a missing key or another type is not caught here.
ColumnInfo column_from(const Value& v) {
  const core::ValueMap& m = v.object_unchecked();
  ColumnInfo c;
  c.name = std::string(*m.get("name")->as_str());
  c.data_type = std::string(*m.get("data_type")->as_str());
  c.is_nullable = m.get("is_nullable")->bool_unchecked();
  c.is_primary_key = m.get("is_primary_key")->bool_unchecked();
  if (auto d = m.get("default_value")->as_str()) c.default_value = std::string(*d);
  return c;
}

// Counterpart of index_from, under the same keys. The columns array keeps the order of the index's
// columns, which matters for a composite index.
Value index_value(const IndexInfo& i) {
  core::ValueMap m;
  m.insert("name", Value(i.name));
  m.insert("table", Value(i.table));
  core::ValueArray columns;
  for (const auto& c : i.columns) columns.emplace_back(c);
  m.insert("columns", Value(std::move(columns)));
  m.insert("is_unique", Value(i.is_unique));
  return Value(std::move(m));
}

IndexInfo index_from(const Value& v) {
  const core::ValueMap& m = v.object_unchecked();
  IndexInfo i;
  i.name = std::string(*m.get("name")->as_str());
  i.table = std::string(*m.get("table")->as_str());
  for (const auto& c : m.get("columns")->array_unchecked()) i.columns.emplace_back(*c.as_str());
  i.is_unique = m.get("is_unique")->bool_unchecked();
  return i;
}

}  // namespace

// The inspector's own catalog reads: fixed SELECT texts that cannot change a session, so
// their connection goes back without a reset round trip.
std::expected<std::vector<RawRow>, Err> catalog(Vuzuvozu& engine, std::string_view sql,
                                                std::vector<core::Value> params = {}) {
  return engine.fetch(Statement{std::string(sql), std::move(params)});
}

std::expected<std::vector<std::string>, Err> inspector_tables(Vuzuvozu& engine) {
  // Each query names its result column "name", so one loop below serves the three dialects.
  std::string_view sql;
  switch (engine.dialect()) {
    case Dialect::Sqlite: sql = "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"; break;
    case Dialect::Postgres:
      sql = "SELECT table_name AS name FROM information_schema.tables WHERE table_schema='public'";
      break;
    case Dialect::MySql:
      sql = "SELECT table_name AS name FROM information_schema.tables WHERE table_schema=DATABASE()";
      break;
  }
  auto rows = catalog(engine, sql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    if (auto name = text_of(row, "name")) out.push_back(std::move(*name));
  }
  return out;
}

// Gathers the columns first and the row count last, so an unknown table is reported before any
// counting. On PostgreSQL and MySQL the quoted form is not used in the column queries, but an
// invalid name is still refused up front.
std::expected<TableInfo, Err> inspector_table_info(Vuzuvozu& engine, std::string_view table) {
  auto quoted = checked_table(engine, table);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  TableInfo info;
  info.name = std::string(table);
  const Value name(table);
  switch (engine.dialect()) {
    case Dialect::Sqlite: {
      auto rows = engine.execute_raw("PRAGMA table_info(" + *quoted + ")", {});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        auto column = text_of(row, "name");
        if (!column) continue;
        // SQLite reports notnull, the opposite of is_nullable, hence the negation. UNKNOWN
        // replaces only a type cell that is not text; a column declared without a type has an
        // empty string there and keeps it.
        info.columns.push_back({std::move(*column), text_of(row, "type").value_or("UNKNOWN"), !nonzero(row, "notnull"),
                                nonzero(row, "pk"), default_of(row, "dflt_value")});
      }
      break;
    }
    case Dialect::Postgres: {
      auto rows = catalog(
          engine,
          "SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns WHERE table_name "
          "= ? AND table_schema = 'public' ORDER BY ordinal_position",
          {name});
      if (!rows) return std::unexpected(std::move(rows.error()));
      // information_schema.columns does not say which columns form the primary key, so a second
      // query lists them. A table without a primary key returns no rows here, and then no column
      // is flagged.
      auto keys = catalog(
          engine,
          "SELECT a.attname AS column_name FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n "
          "ON n.oid = c.relnamespace JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = ANY(i.indkey) WHERE "
          "i.indisprimary AND c.relname = ? AND n.nspname = 'public'",
          {name});
      if (!keys) return std::unexpected(std::move(keys.error()));
      std::vector<std::string> pk;
      for (const auto& row : *keys) {
        if (auto c = text_of(row, "column_name")) pk.push_back(std::move(*c));
      }
      for (const auto& row : *rows) {
        auto column = text_of(row, "column_name");
        if (!column) continue;
        // Has to be worked out before the push below, which moves the column name away.
        const bool is_pk = std::find(pk.begin(), pk.end(), *column) != pk.end();
        // An absent is_nullable compares unequal to "YES", so such a column counts as not
        // nullable.
        info.columns.push_back({std::move(*column), text_of(row, "data_type").value_or("UNKNOWN"),
                                text_of(row, "is_nullable") == "YES", is_pk, default_of(row, "column_default")});
      }
      break;
    }
    case Dialect::MySql: {
      auto rows = catalog(
          engine,
          "SELECT column_name, data_type, is_nullable, column_key, column_default FROM information_schema.columns "
          "WHERE table_name = ? AND table_schema = DATABASE() ORDER BY ordinal_position",
          {name});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        // MariaDB reports the catalogue's column names in upper case whatever the query says.
        auto pick = [&](std::string_view lower, std::string_view upper) {
          // The choice depends on whether the lower-case column is found, not on its content, so a
          // NULL under the lower-case name does not trigger a second lookup.
          return row.get(lower) ? text_of(row, lower) : text_of(row, upper);
        };
        auto column = pick("column_name", "COLUMN_NAME");
        if (!column) continue;
        // Only the name is chosen here, because default_of must see the cell itself to tell NULL
        // from a value that is not text; pick would return nullopt for both.
        const std::string_view dflt = row.get("column_default") ? "column_default" : "COLUMN_DEFAULT";
        info.columns.push_back({std::move(*column), pick("data_type", "DATA_TYPE").value_or("UNKNOWN"),
                                pick("is_nullable", "IS_NULLABLE") == "YES", pick("column_key", "COLUMN_KEY") == "PRI",
                                default_of(row, dflt)});
      }
      break;
    }
  }
  // The column queries answer an unknown table with zero rows rather than an error, so an empty
  // list is the only sign that it does not exist.
  if (info.columns.empty()) {
    return std::unexpected(Err::not_found(fmt::format("table {} does not exist or has no columns", table)));
  }
  // A failed count does not fail the call: row_count keeps its initial value and the columns are
  // still returned. The count is a real COUNT(*) query, so it also runs whenever get_columns
  // misses the cache.
  if (auto count = inspector_row_count(engine, table)) info.row_count = *count;
  return info;
}

// Checks the name itself because it is also callable on its own. An empty result or a count that
// is not an integer becomes an error rather than zero.
std::expected<std::int64_t, Err> inspector_row_count(Vuzuvozu& engine, std::string_view table) {
  auto quoted = checked_table(engine, table);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  auto rows = engine.execute_raw("SELECT COUNT(*) AS cnt FROM " + *quoted, {});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (!rows->empty()) {
    if (const Value* cnt = rows->front().get("cnt"); cnt && cnt->is_integer()) return cnt->integer_unchecked();
  }
  return std::unexpected(
      Err::query_build(fmt::format("failed to get row count for table {}: unexpected result format", table)));
}

// The limit can go straight into the text because it is an unsigned integer. With no ORDER BY,
// which rows come back is up to the database.
std::expected<std::vector<RawRow>, Err> inspector_sample(Vuzuvozu& engine, std::string_view table, std::uint64_t limit) {
  auto quoted = checked_table(engine, table);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  return engine.execute_raw(fmt::format("SELECT * FROM {} LIMIT {}", *quoted, limit), {});
}

// Takes the text between the first opening parenthesis and the next closing one: "CREATE INDEX i
// ON t USING btree (a, b DESC)" gives "a" and "b DESC", so a sort direction stays with its column.
// Without such a pair the list is empty.
std::vector<std::string> parse_index_columns(std::string_view definition) {
  std::vector<std::string> out;
  const auto open = definition.find('(');
  if (open == std::string_view::npos) return out;
  const auto close = definition.find(')', open + 1);
  if (close == std::string_view::npos) return out;
  std::string_view inside = definition.substr(open + 1, close - open - 1);
  while (true) {
    const auto comma = inside.find(',');
    // Without a further comma, substr(0, npos) takes the whole rest, so the last piece is handled
    // before the loop ends.
    const std::string_view piece = utf8::trim_white_space(inside.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  return out;
}

// A table without indexes and a table that does not exist both give an empty list, unlike
// inspector_table_info, which reports the second as not found.
std::expected<std::vector<IndexInfo>, Err> inspector_indexes(Vuzuvozu& engine, std::string_view table) {
  auto quoted = checked_table(engine, table);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  std::vector<IndexInfo> out;
  switch (engine.dialect()) {
    case Dialect::Sqlite: {
      auto list = engine.execute_raw("PRAGMA index_list(" + *quoted + ")", {});
      if (!list) return std::unexpected(std::move(list.error()));
      for (const auto& row : *list) {
        auto name = text_of(row, "name");
        // SQLite gives this prefix to the indexes it creates itself for UNIQUE and PRIMARY KEY
        // constraints; they are left out.
        if (!name || name->starts_with("sqlite_autoindex_")) continue;
        IndexInfo index{*name, std::string(table), {}, nonzero(row, "unique")};
        // An index name comes from the database and need not meet the identifier rule, so it is
        // quoted rather than checked.
        auto columns = engine.execute_raw("PRAGMA index_info(" + sqlite_quoted(*name) + ")", {});
        if (!columns) return std::unexpected(std::move(columns.error()));
        for (const auto& c : *columns) {
          // SQLite reports a NULL name for an indexed expression; that part is skipped and the
          // index lists only its real columns.
          if (auto column = text_of(c, "name")) index.columns.push_back(std::move(*column));
        }
        out.push_back(std::move(index));
      }
      break;
    }
    case Dialect::Postgres: {
      auto rows = catalog(engine, "SELECT indexname, indexdef FROM pg_indexes WHERE tablename = ? AND schemaname = 'public'",
                          {Value(table)});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        auto name = text_of(row, "indexname");
        if (!name) continue;
        const std::string definition = text_of(row, "indexdef").value_or("");
        out.push_back({std::move(*name), std::string(table), parse_index_columns(definition),
                       core::ascii_to_lower(definition).find("unique") != std::string::npos});
      }
      break;
    }
    case Dialect::MySql: {
      auto rows = catalog(
          engine,
          "SELECT index_name, non_unique, column_name FROM information_schema.statistics WHERE table_name = ? AND "
          "table_schema = DATABASE() ORDER BY index_name, seq_in_index",
          {Value(table)});
      if (!rows) return std::unexpected(std::move(rows.error()));
      // MySQL returns one row per index column, so rows are grouped by index name. The map holds
      // positions in out, which stay valid when the vector reallocates; pointers to its elements
      // would not.
      std::map<std::string, std::size_t> at;
      for (const auto& row : *rows) {
        auto pick = [&](std::string_view lower, std::string_view upper) {
          return row.get(lower) ? text_of(row, lower) : text_of(row, upper);
        };
        auto name = pick("index_name", "INDEX_NAME");
        auto column = pick("column_name", "COLUMN_NAME");
        // Happens before the map is touched, so a skipped row never creates an entry without a
        // column.
        if (!name || !column) continue;
        // For rows (i1, a), (i1, b), (i2, c), i1 gets slot 0 and i2 slot 1. The slot is out.size()
        // before the push, so a fresh name must be pushed at once or later rows would reach the
        // wrong entry.
        auto [it, fresh] = at.try_emplace(*name, out.size());
        if (fresh) {
          // Uniqueness belongs to the whole index, so the first row settles it. The catalogue
          // states the opposite, so 0 means unique, and a missing or non-integer value is taken as
          // not unique.
          const Value* non_unique = row.get("non_unique") ? row.get("non_unique") : row.get("NON_UNIQUE");
          out.push_back({*name, std::string(table), {},
                         non_unique && non_unique->is_integer() && non_unique->integer_unchecked() == 0});
        }
        out[it->second].columns.push_back(std::move(*column));
      }
      break;
    }
  }
  return out;
}

// A cached list is returned as it stands, so tables created since it was stored do not appear
// while the entry lasts.
std::expected<std::vector<std::string>, Err> get_tables(SchemaCache& cache, Vuzuvozu& engine) {
  if (auto hit = cache.tables()) return std::move(*hit);
  auto fetched = inspector_tables(engine);
  if (!fetched) return fetched;
  cache.store_tables(*fetched);
  return fetched;
}

// Only the columns are cached; the row count read on a miss is dropped. A hit rebuilds each
// ColumnInfo from its cached object.
std::expected<std::vector<ColumnInfo>, Err> get_columns(SchemaCache& cache, Vuzuvozu& engine, std::string_view table) {
  std::vector<ColumnInfo> out;
  if (auto hit = cache.columns(table)) {
    for (const auto& c : hit->array_unchecked()) out.push_back(column_from(c));
    return out;
  }
  auto info = inspector_table_info(engine, table);
  if (!info) return std::unexpected(std::move(info.error()));
  core::ValueArray stored;
  stored.reserve(info->columns.size());
  // The copies for the cache must be made before the return below moves the columns out of info.
  for (const auto& c : info->columns) stored.push_back(column_value(c));
  cache.store_columns(std::string(table), Value(std::move(stored)));
  return std::move(info->columns);
}

std::expected<std::vector<IndexInfo>, Err> get_indexes(SchemaCache& cache, Vuzuvozu& engine, std::string_view table) {
  std::vector<IndexInfo> out;
  if (auto hit = cache.indexes(table)) {
    for (const auto& i : hit->array_unchecked()) out.push_back(index_from(i));
    return out;
  }
  auto fetched = inspector_indexes(engine, table);
  if (!fetched) return fetched;
  core::ValueArray stored;
  stored.reserve(fetched->size());
  for (const auto& i : *fetched) stored.push_back(index_value(i));
  // Stored under the table name as passed in, the same key the lookup above uses. A table without
  // indexes is stored as an empty array.
  cache.store_indexes(std::string(table), Value(std::move(stored)));
  return fetched;
}

}  // namespace rudivir::dudirar_evuvozaz
