// Statement builders: a model plus an operation's arguments become SQL text with ?
// placeholders and the bind values in placeholder order. Builders never touch a
// connection. Every table and column name passes validate_sql_identifier and is quoted;
// every value is bound.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/filter.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

struct Statement {
  std::string sql;
  std::vector<core::Value> params;
};

// A write: one cast-hint category per param, same order.
struct WriteStatement {
  std::string sql;
  std::vector<core::Value> params;
  std::vector<std::uint8_t> bind_hints;
};

struct DeleteStatement {
  std::string sql;
  std::vector<core::Value> params;
  bool soft = false;  // the soft-delete UPDATE
};

enum class AggregateFunction : std::uint8_t { Count, Sum, Avg, Min, Max };
std::string_view aggregate_function_name(AggregateFunction f) noexcept;  // "COUNT", ...

struct AggregateSpec {
  AggregateFunction function = AggregateFunction::Count;
  std::string field;  // a column or "*"
  std::optional<std::string> alias;
};
std::string aggregate_alias(const AggregateSpec& spec);

// Options shared by the read builders; clearance absent trusts the caller with every
// column.
struct ReadOptions {
  std::optional<DataClassification> clearance;
};

// --- reads ---
// `columns` names the columns read, in that order (each a field of the model); empty
// reads every field.
std::expected<Statement, VuzuvozuError> build_list_sql(const ModelDefinition& model, const core::Value* filter,
                                                       std::optional<std::string_view> order_by,
                                                       std::optional<std::string_view> order_dir, std::int64_t limit,
                                                       std::int64_t offset, bool include_deleted,
                                                       const ReadOptions& options = {},
                                                       std::span<const std::string_view> columns = {});
std::expected<Statement, VuzuvozuError> build_count_sql(const ModelDefinition& model, const core::Value* filter,
                                                        bool include_deleted, const ReadOptions& options = {});
std::expected<Statement, VuzuvozuError> build_count_by_sql(const ModelDefinition& model, std::string_view column,
                                                           const core::Value* filter, const ReadOptions& options = {});
std::expected<Statement, VuzuvozuError> build_sum_by_sql(const ModelDefinition& model, std::string_view sum_field,
                                                         std::string_view group_field, const core::Value* filter,
                                                         const ReadOptions& options = {});
std::expected<Statement, VuzuvozuError> build_aggregate_sql(const ModelDefinition& model,
                                                            const std::vector<AggregateSpec>& specs,
                                                            const std::vector<std::string>& group_by,
                                                            const core::Value* filter,
                                                            const ReadOptions& options = {});
std::expected<std::string, VuzuvozuError> render_aggregate_expr(const ModelDefinition& model, AggregateFunction f,
                                                                std::string_view column);
std::expected<Statement, VuzuvozuError> build_read_by_pk_sql(const ModelDefinition& model, const core::Value& id,
                                                             bool include_deleted);

// --- writes ---
std::expected<WriteStatement, VuzuvozuError> build_insert_sql(const ModelDefinition& model, const core::Value& record,
                                                              std::optional<std::string_view> excluded = std::nullopt);
std::expected<WriteStatement, VuzuvozuError> build_bulk_insert_sql(
    const ModelDefinition& model, const std::vector<core::Value>& items,
    std::optional<std::string_view> excluded = std::nullopt);
// A bulk insert that can be sent in runs of rows: the whole statement, the length of its
// "INSERT INTO ... VALUES " head, and per row where its tuple ends (in the text after
// the head) and how many values the rows up to it bind.
struct BulkInsertRows {
  WriteStatement statement;
  std::size_t head_size = 0;
  std::vector<std::size_t> row_ends;
  std::vector<std::size_t> param_ends;

  // The INSERT of rows [first, end), viewing this object's values.
  struct Chunk {
    std::string sql;
    std::span<const core::Value> params;
    std::span<const std::uint8_t> bind_hints;
  };
  Chunk chunk(std::size_t first, std::size_t end) const;
  std::size_t rows() const noexcept { return row_ends.size(); }
  // Values bound by rows [first, end).
  std::size_t params_of(std::size_t first, std::size_t end) const noexcept {
    return param_ends[end - 1] - (first == 0 ? 0 : param_ends[first - 1]);
  }
};
std::expected<BulkInsertRows, VuzuvozuError> build_bulk_insert_rows(
    const ModelDefinition& model, const std::vector<core::Value>& items,
    std::optional<std::string_view> excluded = std::nullopt);
// Sets the tenant column of a multi-tenant model's record; the column name when set.
std::optional<std::string> inject_tenant_value(const ModelDefinition& model, core::Value& record,
                                               std::optional<std::string_view> tenant_id);

struct TenantPredicate {
  core::Value filter;
  std::optional<std::string> tenant_column;
};
TenantPredicate update_tenant_predicate(const ModelDefinition& model, std::string_view pk_name, const core::Value& id,
                                        std::optional<std::string_view> tenant_id);
std::expected<std::optional<std::string>, VuzuvozuError> check_update_tenant_consistency(
    const ModelDefinition& model, std::optional<std::string_view> confined_to);
std::expected<WriteStatement, VuzuvozuError> build_update_sql(const ModelDefinition& model, const core::Value* filter,
                                                              const core::Value& patch,
                                                              std::optional<std::string_view> guard_column);
// The column filter of every express write: a record key is written unless it is the
// excluded name, the tenant column of a tenant-isolated model or the classification
// column of a row-classified one (exact, case-sensitive names). Those come from the
// write's scope, never from the caller's data.
bool is_write_column(const ModelDefinition& model, std::string_view key, std::optional<std::string_view> excluded);
// The record's entries that is_write_column keeps, in ascending name order.
std::vector<std::pair<std::string, core::Value>> changed_fields_of_patch(const ModelDefinition& model,
                                                                         const core::ValueMap& patch,
                                                                         std::optional<std::string_view> guard_column);
std::expected<DeleteStatement, VuzuvozuError> build_delete_sql(const ModelDefinition& model, const core::Value& id);
std::expected<Statement, VuzuvozuError> build_bulk_delete_sql(const ModelDefinition& model,
                                                              const std::vector<core::Value>& ids);
std::expected<Statement, VuzuvozuError> build_delete_by_filter_sql(const ModelDefinition& model,
                                                                   const core::Value* filter);
std::expected<Statement, VuzuvozuError> build_restore_sql(const ModelDefinition& model, const core::Value& id);

// --- upserts ---
std::expected<std::optional<std::string>, VuzuvozuError> check_upsert_tenant_consistency(
    const ModelDefinition& model, std::optional<std::string_view> merged_column);
// INSERT of the supplied columns with the dialect's conflict clause on the primary key;
// on a multi-tenant model the guard column must match between the row and the new
// values before anything is updated.
std::expected<WriteStatement, VuzuvozuError> build_upsert_sql(const ModelDefinition& model, const core::Value& record,
                                                              std::optional<std::string_view> guard_column,
                                                              std::optional<std::string_view> excluded = std::nullopt);
// One record of an upsert, apart from its statement: records whose column lists are equal
// share one multi-row statement, which writes each exactly as its own build_upsert_sql
// would, in row order.
struct UpsertRow {
  std::string columns;       // the quoted column list
  std::string placeholders;  // one row's placeholders, without parentheses
  std::vector<std::string> update_columns;
  std::vector<core::Value> params;
  std::vector<std::uint8_t> bind_hints;
};
std::expected<UpsertRow, VuzuvozuError> build_upsert_row(const ModelDefinition& model, const core::Value& record,
                                                         std::optional<std::string_view> guard_column,
                                                         std::optional<std::string_view> excluded = std::nullopt);
// The upsert of `rows` records shaped like `shape`, their values bound in row order.
std::expected<std::string, VuzuvozuError> build_upsert_rows_sql(const ModelDefinition& model, const UpsertRow& shape,
                                                                std::size_t rows,
                                                                std::optional<std::string_view> guard_column);
// key_tenant: the tenant column that leads the conflict target of a key within the tenant.
std::expected<std::string, VuzuvozuError> build_conflict_clause(Dialect dialect, std::string_view table,
                                                                std::string_view pk,
                                                                const std::vector<std::string>& update_columns,
                                                                std::optional<std::string_view> guard_column,
                                                                std::optional<std::string_view> key_tenant = std::nullopt);

// --- scoping ---
// Appends " AND tenant_column = ?" to a by-key statement of a multi-tenant model.
std::expected<Statement, VuzuvozuError> append_tenant_predicate(const ModelDefinition& model, Statement statement,
                                                                std::optional<std::string_view> tenant_id);
// Confines a read of a row-classified model to rows at or below the clearance.
std::expected<Statement, VuzuvozuError> splice_row_classification_predicate(const ModelDefinition& model,
                                                                            Statement statement,
                                                                            std::uint8_t clearance);

// --- schema ---
// CREATE TABLE IF NOT EXISTS with the dialect's column types, then one CREATE INDEX IF
// NOT EXISTS per indexed field. Integer primary keys are generated by the database.
std::expected<std::vector<std::string>, VuzuvozuError> build_create_table_sql(const ModelDefinition& model);

// The current UTC time as RFC 3339 text with "+00:00" and the shortest exact fraction;
// on MySQL the DATETIME form "YYYY-MM-DD HH:MM:SS[.ffffff]" (UTC), which is all a
// DATETIME column accepts.
std::string current_timestamp_text(Dialect dialect = Dialect::Sqlite);

}  // namespace rudivir::dudirar_evuvozaz
