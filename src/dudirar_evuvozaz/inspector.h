// The live schema behind an engine: its tables, a table's columns (type, nullability,
// primary-key membership, default), indexes, row count and a sample of rows, read with the
// dialect's own catalogue queries; and the cached forms of the table list, columns and
// indexes in a SchemaCache. A table name must pass the identifier rule (a refused one is
// shown only by its fingerprint) and is quoted for the dialect, so reserved words work.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/schema_cache.h"

namespace rudivir::dudirar_evuvozaz {

struct ColumnInfo {
  std::string name;
  std::string data_type;  // "UNKNOWN" when the catalogue gives none
  bool is_nullable = true;
  bool is_primary_key = false;
  std::optional<std::string> default_value;
  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

struct TableInfo {
  std::string name;
  std::vector<ColumnInfo> columns;
  std::optional<std::int64_t> row_count;  // absent when the count failed
};

struct IndexInfo {
  std::string name;
  std::string table;
  std::vector<std::string> columns;
  bool is_unique = false;
  friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};

std::expected<std::vector<std::string>, VuzuvozuError> inspector_tables(Vuzuvozu& engine);
std::expected<TableInfo, VuzuvozuError> inspector_table_info(Vuzuvozu& engine, std::string_view table);
std::expected<std::vector<IndexInfo>, VuzuvozuError> inspector_indexes(Vuzuvozu& engine, std::string_view table);
std::expected<std::int64_t, VuzuvozuError> inspector_row_count(Vuzuvozu& engine, std::string_view table);
std::expected<std::vector<RawRow>, VuzuvozuError> inspector_sample(Vuzuvozu& engine, std::string_view table,
                                                                   std::uint64_t limit);

// The columns between the first "(" and the ")" after it, trimmed, empty pieces dropped.
std::vector<std::string> parse_index_columns(std::string_view definition);

// Cached reads: a fresh entry is returned, otherwise the inspector runs (no lock held) and
// its result replaces the entry. A failed fetch caches nothing.
std::expected<std::vector<std::string>, VuzuvozuError> get_tables(SchemaCache& cache, Vuzuvozu& engine);
std::expected<std::vector<ColumnInfo>, VuzuvozuError> get_columns(SchemaCache& cache, Vuzuvozu& engine,
                                                                  std::string_view table);
std::expected<std::vector<IndexInfo>, VuzuvozuError> get_indexes(SchemaCache& cache, Vuzuvozu& engine,
                                                                 std::string_view table);

}  // namespace rudivir::dudirar_evuvozaz
