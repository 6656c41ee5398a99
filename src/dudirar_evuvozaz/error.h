// VuzuvozuError: the one error type of the database framework. Each variant keeps the
// facts a caller reacts to as separate fields; display() is the fixed message that
// reaches logs and Python. Driver text is never shown raw: driver errors render through
// the log-safe rendering and stored driver-derived texts through redact_driver_error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/error.h"

namespace rudivir::dudirar_evuvozaz {

enum class ErrorKind : std::uint8_t {
  Database,
  ConstraintViolation,
  Config,
  Migration,
  DdlFailed,
  SchemaPoisoned,
  QueryBuild,
  InvalidIdentifier,
  InvalidFilter,
  ModelDefinition,
  RequiredFieldUnavailable,
  NotFound,
  Conflict,
  MissingEnvVar,
  TransactionFinished,
  TransactionBeginFailed,
  PoolNotFound,
  SharedPoolSerializationBlocked,
  PoolConfigError,
  TenantRequired,
  TenantMismatch,
  RowLockUnsupported,
  RowClassificationRequired,
  RowClassifiedAggregateRefused,
  RowClassifiedDerivedRefused,
  ClassifiedColumnRefused,
  UnscopedNodeRefused,
  DeploymentClassificationLowered,
  DeploymentClassificationUnknownField,
  TenantScopedMethodRequired,
  TenantScopeUnproven,
  ReservoirDenied,
  ReservoirRebindRejected,
  ValidationFailed,
  ParameterizedProduct,
  NodeRegistration,
};

std::string_view error_kind_name(ErrorKind kind) noexcept;

// The integrity constraint a driver error violated (SQLSTATE class 23).
enum class ConstraintKind : std::uint8_t { Unique, ForeignKey, NotNull, Check, Exclusion, Restrict, Other };

// "unique", "foreign_key", "not_null", "check", "exclusion", "restrict", "other".
std::string_view constraint_kind_display(ConstraintKind kind) noexcept;
// None for a code outside class 23.
std::optional<ConstraintKind> constraint_kind_from_sqlstate(std::string_view sqlstate) noexcept;

// What the driver said about the SQLSTATE of a failure.
enum class SqlstateReport : std::uint8_t { Undetermined, NotReported, Reported };

enum class RequiredFieldUnavailableReason : std::uint8_t {
  UnknownField,
  MissingValue,
  NullValue,
  ClearanceAbsent,
  ClearanceUnverified,
  InsufficientClearance,
};
std::string_view reason_name(RequiredFieldUnavailableReason reason) noexcept;

// Data classification levels, ascending sensitivity.
enum class DataClassification : std::uint8_t { Public, Internal, Sensitive, PII, GDPR, HighlyConfidential };
// "Public", "Internal", "Sensitive", "PII", "GDPR", "HighlyConfidential".
std::string_view classification_name(DataClassification level) noexcept;

struct ValidationError {
  std::string field;
  std::string rule;
  std::string message;
  std::optional<std::string> value;  // a short preview of the offending value
  std::string display() const;
};

struct ValidationErrors {
  std::vector<ValidationError> errors;
  std::size_t classified_field_count = 0;
  std::string display() const;
};

class VuzuvozuError {
 public:
  // Converts a failure of the SQL client: a class-23 SQLSTATE becomes
  // ConstraintViolation, anything else Database.
  static VuzuvozuError from_driver(sql::SqlError error);

  static VuzuvozuError database(sql::SqlError error);
  static VuzuvozuError config(std::string text) { return simple(ErrorKind::Config, std::move(text)); }
  static VuzuvozuError migration(std::string text) { return simple(ErrorKind::Migration, std::move(text)); }
  static VuzuvozuError ddl_failed(std::string message, std::optional<std::string> sql);
  static VuzuvozuError schema_poisoned(std::string model) { return simple(ErrorKind::SchemaPoisoned, std::move(model)); }
  static VuzuvozuError query_build(std::string text) { return simple(ErrorKind::QueryBuild, std::move(text)); }
  static VuzuvozuError invalid_identifier(std::string text) {
    return simple(ErrorKind::InvalidIdentifier, std::move(text));
  }
  static VuzuvozuError invalid_filter(std::string text) { return simple(ErrorKind::InvalidFilter, std::move(text)); }
  static VuzuvozuError model_definition(std::string text) {
    return simple(ErrorKind::ModelDefinition, std::move(text));
  }
  static VuzuvozuError required_field_unavailable(std::string model, std::uint64_t required_index,
                                                  std::string field_fingerprint,
                                                  RequiredFieldUnavailableReason reason);
  static VuzuvozuError not_found(std::string text) { return simple(ErrorKind::NotFound, std::move(text)); }
  static VuzuvozuError conflict(std::string text) { return simple(ErrorKind::Conflict, std::move(text)); }
  static VuzuvozuError missing_env_var(std::string var) { return simple(ErrorKind::MissingEnvVar, std::move(var)); }
  static VuzuvozuError transaction_finished() { return simple(ErrorKind::TransactionFinished, {}); }
  static VuzuvozuError transaction_begin_failed(std::string text) {
    return simple(ErrorKind::TransactionBeginFailed, std::move(text));
  }
  static VuzuvozuError pool_not_found(std::string key) { return simple(ErrorKind::PoolNotFound, std::move(key)); }
  static VuzuvozuError shared_pool_serialization_blocked() {
    return simple(ErrorKind::SharedPoolSerializationBlocked, {});
  }
  static VuzuvozuError pool_config(std::string message) {
    return simple(ErrorKind::PoolConfigError, std::move(message));
  }
  static VuzuvozuError tenant_required(std::string model) { return simple(ErrorKind::TenantRequired, std::move(model)); }
  static VuzuvozuError tenant_mismatch(std::string model, std::string transaction_tenant,
                                       std::string requested_tenant);
  static VuzuvozuError row_lock_unsupported(std::string model, std::string_view lock, std::string_view dialect);
  static VuzuvozuError row_classification_required(std::string model) {
    return simple(ErrorKind::RowClassificationRequired, std::move(model));
  }
  static VuzuvozuError row_classified_aggregate_refused(std::string model, std::string_view operation);
  static VuzuvozuError row_classified_derived_refused(std::string derived_model, std::string source_model,
                                                      std::string_view operation);
  static VuzuvozuError classified_column_refused(std::string model, std::string_view position,
                                                 std::string column_fingerprint);
  static VuzuvozuError unscoped_node_refused(std::string model, std::string_view node,
                                             std::string_view missing_input);
  static VuzuvozuError deployment_classification_lowered(std::string model, std::string field,
                                                         DataClassification declared,
                                                         DataClassification requested);
  static VuzuvozuError deployment_classification_unknown_field(std::string model, std::string field_fingerprint);
  static VuzuvozuError tenant_scoped_method_required(std::string model, std::string_view method,
                                                     std::string_view replacement);
  static VuzuvozuError tenant_scope_unproven(std::string source_name, std::string column);
  static VuzuvozuError reservoir_denied() { return simple(ErrorKind::ReservoirDenied, {}); }
  static VuzuvozuError reservoir_rebind_rejected(std::string existing, std::string attempted);
  static VuzuvozuError validation_failed(ValidationErrors errors);
  static VuzuvozuError parameterized_product(std::string product, std::vector<std::string> missing_params);
  // The registry refused a node type name that is already registered.
  static VuzuvozuError node_registration(std::string model, std::string node_type);

  ErrorKind kind() const noexcept { return kind_; }
  std::string_view kind_name() const noexcept { return error_kind_name(kind_); }

  // The message: fixed text with the variant's fields, driver text redacted.
  std::string display() const;
  // The variant name and its fields, driver text redacted.
  std::string debug() const;

  // Fields, by variant: text is the single payload of one-value variants and the
  // first named field (model, message, product, ...) of the others.
  const std::string& text() const noexcept { return a_; }
  const std::string& second() const noexcept { return b_; }
  const std::string& third() const noexcept { return c_; }
  const std::optional<sql::SqlError>& driver_error() const noexcept { return driver_; }
  std::optional<ConstraintKind> constraint_kind() const noexcept { return constraint_kind_; }
  SqlstateReport sqlstate_report() const noexcept { return report_; }
  const std::optional<std::string>& sqlstate() const noexcept { return sqlstate_; }
  const std::optional<std::string>& constraint() const noexcept { return constraint_; }
  const std::optional<std::string>& table() const noexcept { return table_; }
  const std::optional<std::string>& ddl_sql() const noexcept { return sql_; }
  const ValidationErrors* validation_errors() const noexcept {
    return kind_ == ErrorKind::ValidationFailed ? &validation_ : nullptr;
  }
  const std::vector<std::string>& missing_params() const noexcept { return list_; }
  // DeploymentClassificationLowered: the baseline level and the requested one.
  DataClassification declared_level() const noexcept { return static_cast<DataClassification>(level_a_); }
  DataClassification requested_level() const noexcept { return static_cast<DataClassification>(level_b_); }
  // RequiredFieldUnavailable: the position in the caller's list of required fields.
  std::uint64_t required_index() const noexcept { return count_; }

 private:
  explicit VuzuvozuError(ErrorKind kind) : kind_(kind) {}
  static VuzuvozuError simple(ErrorKind kind, std::string text) {
    VuzuvozuError e(kind);
    e.a_ = std::move(text);
    return e;
  }

  ErrorKind kind_;
  std::string a_, b_, c_;
  std::uint64_t count_ = 0;
  std::uint8_t level_a_ = 0, level_b_ = 0;
  std::optional<sql::SqlError> driver_;
  std::optional<ConstraintKind> constraint_kind_;
  SqlstateReport report_ = SqlstateReport::Undetermined;
  std::optional<std::string> sqlstate_, constraint_, table_, sql_;
  ValidationErrors validation_;
  std::vector<std::string> list_;
};

}  // namespace rudivir::dudirar_evuvozaz
