// The runtime schema of one table: fields and their types, primary key, soft delete,
// automatic timestamps, tenant and row-classification columns, and, once bound to an
// engine, the SQL dialect and PostgreSQL type mode. Also the SQL fragments derived from
// it (quoted names, select expressions, placeholders); every name is checked with
// validate_sql_identifier before it is quoted, never escaped.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/validation_rule.h"

namespace rudivir::dudirar_evuvozaz {

enum class Dialect : std::uint8_t { Sqlite = 0, Postgres = 1, MySql = 2 };

// Backticks on MySQL, double quotes otherwise; the name must already have passed
// validate_sql_identifier.
std::string quote_identifier(std::string_view name, Dialect dialect);
// Checks the name, then quotes it.
std::expected<std::string, VuzuvozuError> checked_quote(std::string_view name, Dialect dialect);

// Refusal texts of validate_sql_identifier, as InvalidIdentifier.
std::expected<void, VuzuvozuError> validate_sql_identifier(std::string_view name);

class FieldType {
 public:
  enum class Kind : std::uint8_t { Integer, Float, Text, Boolean, Timestamp, Json, Uuid, Provenance, Vector };

  FieldType(Kind kind = Kind::Text) : kind_(kind) {}  // NOLINT: the plain kinds convert implicitly
  static FieldType provenance(FieldType inner) {
    FieldType t(Kind::Provenance);
    t.inner_ = std::make_shared<const FieldType>(std::move(inner));
    return t;
  }
  static FieldType vector(std::uint32_t dimensions) {
    FieldType t(Kind::Vector);
    t.dimensions_ = dimensions;
    return t;
  }

  Kind kind() const noexcept { return kind_; }
  // The inner type of a Provenance wrapper (null otherwise).
  const FieldType* inner() const noexcept { return inner_.get(); }
  std::uint32_t dimensions() const noexcept { return dimensions_; }
  // Every Provenance wrapper stripped.
  const FieldType& base() const noexcept;

  // "Integer", ..., "Provenance(Uuid)", "Vector(3)".
  std::string debug() const;
  // The column type for the dialect; native is the PostgreSQL native type mode.
  std::string_view sql_type(Dialect dialect, bool native) const noexcept;

  friend bool operator==(const FieldType& a, const FieldType& b) noexcept;

 private:
  Kind kind_;
  std::uint32_t dimensions_ = 0;
  // Immutable once built, so sharing it is a deep copy in effect.
  std::shared_ptr<const FieldType> inner_;
};

struct ForeignKey {
  std::string table;
  std::string column;
};

enum class MaskingStrategy : std::uint8_t { None, Hash, Redact, LastFour, Encrypt };

struct FieldDef {
  std::string name;
  FieldType field_type;
  bool primary_key = false;
  bool nullable = false;
  bool required = false;
  bool soft_delete = false;
  bool auto_managed = false;
  bool unique = false;
  bool indexed = false;
  bool allow_query_reference = false;
  std::optional<core::Value> default_value;
  std::optional<ForeignKey> references;
  std::optional<DataClassification> classification;
  std::optional<MaskingStrategy> masking;
  std::optional<DataClassification> policy_classification;
  bool migration_window = false;
};

// The attributes of a field besides its name and type.
struct FieldOptions {
  bool primary_key = false;
  bool nullable = false;
  bool required = false;
  bool soft_delete = false;
  bool unique = false;
  bool indexed = false;
  bool allow_query_reference = false;
  std::optional<core::Value> default_value;
  std::optional<ForeignKey> references;
  std::optional<DataClassification> classification;
  std::optional<MaskingStrategy> masking;
};

// A deployment classification policy entry.
struct PolicyEntry {
  DataClassification level = DataClassification::HighlyConfidential;
  bool acknowledge_lowering = false;
};

// The binary collation a MySQL-dialect server compares identities under: utf8mb4_bin
// everywhere, which still pads trailing spaces; utf8mb4_nopad_bin on MariaDB and
// utf8mb4_0900_bin on MySQL 8.0.17 and later, which do not.
enum class ExactCollation : std::uint8_t { Bin, NopadBin, Bin0900 };

// What an engine binds a model to.
struct DialectBinding {
  Dialect dialect = Dialect::Sqlite;
  std::uint8_t pg_type_mode = 0;  // 0 any_compat, 1 native
  std::map<std::pair<std::string, std::string>, PolicyEntry> policy;
  std::set<std::string> migration_window;
  ExactCollation exact_collation = ExactCollation::Bin;
};

inline constexpr std::uint8_t kPgAnyCompat = 0;
inline constexpr std::uint8_t kPgNative = 1;
inline constexpr std::uint8_t kPgUnset = 2;

class ModelDefinition {
 public:
  using Result = std::expected<ModelDefinition, VuzuvozuError>;

  static Result try_new(std::string name, std::string table);

  // Builder steps: each returns the changed model or the refusal, leaving the input
  // untouched when it is refused.
  Result field(std::string name, FieldType type, FieldOptions options = {}) &&;
  ModelDefinition auto_timestamps() &&;
  ModelDefinition soft_delete(bool enabled = true) &&;
  ModelDefinition pg_type_mode(std::uint8_t mode) &&;
  Result multi_tenant_on(std::string column) &&;
  ModelDefinition multi_tenant() &&;
  Result row_classified_on(std::string column) &&;
  ModelDefinition row_classified() &&;
  ModelDefinition allow_unscoped_nodes() &&;
  // Every text and UUID column holds an identity (the framework's own record models):
  // equality on any of them is compared byte for byte, as on the tenant column and the
  // primary key.
  ModelDefinition exact_text_columns() &&;
  Result unique_constraint(std::vector<std::string> columns) &&;
  // The primary key names a row within its tenant only: the table's key is the unique
  // pair (tenant column, primary key), so two tenants may use the same id. The model must
  // be multi-tenant and have a primary key.
  Result key_within_tenant() &&;
  // Value rules the engine's validation layer takes over at registration.
  ModelDefinition validation_rule(std::string field, ValidationRule rule) &&;
  ModelDefinition cross_field_rule(CrossFieldRule rule) &&;

  // The whole-model check run before registration; the first problem found.
  std::expected<void, VuzuvozuError> validate() const;

  // A copy prepared for one engine.
  ModelDefinition apply_dialect(const DialectBinding& binding) const;

  const std::string& name() const noexcept { return name_; }
  const std::string& table() const noexcept { return table_; }
  const std::vector<FieldDef>& fields() const noexcept { return fields_; }
  const std::vector<std::vector<std::string>>& unique_constraints() const noexcept { return unique_constraints_; }
  const std::vector<std::pair<std::string, ValidationRule>>& validation_rules() const noexcept {
    return validation_rules_;
  }
  const std::vector<CrossFieldRule>& cross_field_rules() const noexcept { return cross_field_rules_; }
  bool has_auto_timestamps() const noexcept { return auto_timestamps_; }
  bool is_multi_tenant() const noexcept { return multi_tenant_; }
  bool is_row_classified() const noexcept { return row_classified_; }
  bool unscoped_nodes_allowed() const noexcept { return allow_unscoped_nodes_; }
  bool is_key_within_tenant() const noexcept { return key_within_tenant_; }
  Dialect dialect() const noexcept { return dialect_; }
  std::uint8_t type_mode() const noexcept { return pg_type_mode_; }
  // PostgreSQL in native type mode: typed placeholders and text-cast select expressions.
  bool pg_native() const noexcept { return dialect_ == Dialect::Postgres && pg_type_mode_ == kPgNative; }

  std::string_view tenant_column() const noexcept;
  std::string_view row_classification_column() const noexcept;
  std::string_view primary_key_name() const noexcept;
  const FieldDef* primary_key_field() const noexcept;
  const FieldDef* soft_delete_field() const noexcept;
  const FieldDef* field_by_name(std::string_view name) const noexcept;
  std::vector<std::string> column_names() const;
  std::vector<const FieldDef*> writable_fields() const;
  DataClassification effective_classification(const FieldDef& field) const noexcept;

  std::expected<std::string, VuzuvozuError> quoted_table() const;
  std::expected<std::string, VuzuvozuError> quoted_column(std::string_view name) const;
  std::expected<std::string, VuzuvozuError> select_expr(std::string_view name) const;
  std::expected<std::vector<std::string>, VuzuvozuError> select_list() const;
  // select_list joined by ", "; with names, the select expressions of those columns only.
  std::expected<std::string, VuzuvozuError> select_list_text(std::span<const std::string_view> names = {}) const;
  std::string_view placeholder_for(const FieldType& type) const noexcept;
  // Whether equality on the column must hold byte for byte where the database's default
  // would not: the tenant column, the primary key and, on models of exact_text_columns,
  // every text column, when they hold text on MySQL (whose default collations ignore
  // case and trailing spaces; the other databases compare text exactly already).
  bool compares_exactly(std::string_view column) const noexcept;
  // The placeholder of an equality or IN operand on the column where compares_exactly
  // holds, and on MySQL's tenant column of any type: the operand as utf8mb4 under the
  // exact collation, whatever the session's or the column's character set (the column's
  // characters are compared, and a utf8mb4 column keeps its index); placeholder_for
  // otherwise.
  std::string_view comparison_placeholder(std::string_view column) const noexcept;
  // The collation of those comparisons, which the tables the framework creates give the
  // columns of compares_exactly.
  std::string_view exact_collation() const noexcept;

 private:
  ModelDefinition() = default;

  std::string name_;
  std::string table_;
  std::vector<FieldDef> fields_;
  std::vector<std::vector<std::string>> unique_constraints_;
  std::vector<std::pair<std::string, ValidationRule>> validation_rules_;
  std::vector<CrossFieldRule> cross_field_rules_;
  std::optional<std::string> tenant_column_;
  std::optional<std::string> row_classification_column_;
  bool auto_timestamps_ = false;
  bool multi_tenant_ = false;
  bool row_classified_ = false;
  bool allow_unscoped_nodes_ = false;
  bool exact_text_columns_ = false;
  bool key_within_tenant_ = false;
  ExactCollation exact_collation_ = ExactCollation::Bin;
  Dialect dialect_ = Dialect::Sqlite;
  std::uint8_t pg_type_mode_ = kPgUnset;
};

// Vector literals: "[1.5,2,-0.25]".
struct VectorLiteralError {
  enum class Kind : std::uint8_t { NonFiniteElement, NotBracketed, BadElement };
  Kind kind;
  std::size_t index = 0;  // NonFiniteElement
  std::string text;       // "NaN"/"inf"/"-inf", the trimmed input, or the trimmed element
  std::string display() const;
};

std::expected<std::vector<double>, VectorLiteralError> parse_vector_literal(std::string_view text);
std::expected<void, VectorLiteralError> check_vector_literal(std::string_view text);
std::expected<std::string, VectorLiteralError> format_vector_literal(const std::vector<double>& values);

// The strict per-value type rule: empty on success, else the refusal text.
std::optional<std::string> strict_check_value(std::string_view field, const FieldType& type,
                                              core::ValueKind kind);

}  // namespace rudivir::dudirar_evuvozaz
