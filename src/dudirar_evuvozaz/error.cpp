/*
 * Builds VuzuvozuError values and turns them into text. Each factory stores its parts in slots
 * shared by many kinds (a_, b_, c_, a count, two levels, a list), and display() and debug() switch
 * on the kind to read them back, so a factory and its rendering must agree on which slot holds
 * what. Driver failures enter through from_driver(), which uses the SQLSTATE to tell constraint
 * violations from other database errors. Redaction happens when text is rendered, not when the
 * error is built, so the stored driver error and messages keep their original wording.
 */
#include "dudirar_evuvozaz/error.h"

#include <fmt/format.h>

#include "core/debug_text.h"
#include "redact/driver_error_redact.h"
#include "redact/log_safety.h"
#include "sql/log_safe_error.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

// Applied to Migration, DdlFailed and Conflict in both display() and debug(), so the two
// renderings hide the same things. A kind whose message may carry driver text needs this call in
// both places.
std::string redacted(const std::string& text) { return redact::redact_driver_error(text); }

// Debug form of a driver error, rendered from a view of its parts. The detailed text sits in a
// local so that it lives until the view has been rendered, and the view's sqlstate keeps its
// default when the error carries none.
std::string driver_debug(const sql::SqlError& error) {
  const std::string detailed = error.detailed();
  redact::DriverErrorView view;
  view.message = error.message();
  view.detailed = detailed;
  view.database_reported = error.server_reported();
  if (error.sqlstate()) view.sqlstate = *error.sqlstate();
  view.backend = error.backend_name();
  return redact::log_safe_driver_error_debug(view);
}

// Indexed by the numeric value of ErrorKind, so there must be one entry per enumerator in
// declaration order. A kind inserted in the middle of the enum without its entry here would shift
// the names of all kinds after it.
constexpr std::string_view kKindNames[] = {
    "Database",
    "ConstraintViolation",
    "Config",
    "Migration",
    "DdlFailed",
    "SchemaPoisoned",
    "QueryBuild",
    "InvalidIdentifier",
    "InvalidFilter",
    "ModelDefinition",
    "RequiredFieldUnavailable",
    "NotFound",
    "Conflict",
    "MissingEnvVar",
    "TransactionFinished",
    "TransactionBeginFailed",
    "PoolNotFound",
    "SharedPoolSerializationBlocked",
    "PoolConfigError",
    "TenantRequired",
    "TenantMismatch",
    "RowLockUnsupported",
    "RowClassificationRequired",
    "RowClassifiedAggregateRefused",
    "RowClassifiedDerivedRefused",
    "ClassifiedColumnRefused",
    "UnscopedNodeRefused",
    "DeploymentClassificationLowered",
    "DeploymentClassificationUnknownField",
    "TenantScopedMethodRequired",
    "TenantScopeUnproven",
    "ReservoirDenied",
    "ReservoirRebindRejected",
    "ValidationFailed",
    "ParameterizedProduct",
    "NodeRegistration",
};

}  // namespace

// The cast is used as an index without a range check, so the kind must be a declared enumerator.
std::string_view error_kind_name(ErrorKind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }

// Snake-case names for the user-facing message of display(); constraint_kind_debug() gives the
// enumerator spelling for debug(). A new ConstraintKind needs a case in both, or it falls through
// to the "other" name.
std::string_view constraint_kind_display(ConstraintKind kind) noexcept {
  switch (kind) {
    case ConstraintKind::Unique: return "unique";
    case ConstraintKind::ForeignKey: return "foreign_key";
    case ConstraintKind::NotNull: return "not_null";
    case ConstraintKind::Check: return "check";
    case ConstraintKind::Exclusion: return "exclusion";
    case ConstraintKind::Restrict: return "restrict";
    case ConstraintKind::Other: return "other";
  }
  return "other";
}

namespace {
std::string_view constraint_kind_debug(ConstraintKind kind) noexcept {
  switch (kind) {
    case ConstraintKind::Unique: return "Unique";
    case ConstraintKind::ForeignKey: return "ForeignKey";
    case ConstraintKind::NotNull: return "NotNull";
    case ConstraintKind::Check: return "Check";
    case ConstraintKind::Exclusion: return "Exclusion";
    case ConstraintKind::Restrict: return "Restrict";
    case ConstraintKind::Other: return "Other";
  }
  return "Other";
}
}  // namespace

// Sorts a SQLSTATE by its class first: a code that does not start with 23 (integrity constraint
// violation) gives none, and the error stays a plain Database error. Within the class an unlisted
// code still counts as a constraint: 23505 gives Unique, 23000 gives Other, 42P01 gives none. The
// codes are matched exactly, including the upper-case P of 23P01.
std::optional<ConstraintKind> constraint_kind_from_sqlstate(std::string_view code) noexcept {
  if (!code.starts_with("23")) return std::nullopt;
  if (code == "23505") return ConstraintKind::Unique;
  if (code == "23503") return ConstraintKind::ForeignKey;
  if (code == "23502") return ConstraintKind::NotNull;
  if (code == "23514") return ConstraintKind::Check;
  if (code == "23P01") return ConstraintKind::Exclusion;
  if (code == "23001") return ConstraintKind::Restrict;
  return ConstraintKind::Other;
}

// The name is stored in the error as text by required_field_unavailable(), so it shows up in both
// renderings. A value outside the enum reads as UnknownField.
std::string_view reason_name(RequiredFieldUnavailableReason reason) noexcept {
  switch (reason) {
    case RequiredFieldUnavailableReason::UnknownField: return "UnknownField";
    case RequiredFieldUnavailableReason::MissingValue: return "MissingValue";
    case RequiredFieldUnavailableReason::NullValue: return "NullValue";
    case RequiredFieldUnavailableReason::ClearanceAbsent: return "ClearanceAbsent";
    case RequiredFieldUnavailableReason::ClearanceUnverified: return "ClearanceUnverified";
    case RequiredFieldUnavailableReason::InsufficientClearance: return "InsufficientClearance";
  }
  return "UnknownField";
}

// A value outside the enum is named HighlyConfidential, so an unreadable level is never reported
// as a more open one. The levels reach this function through a cast back from the stored bytes in
// display().
std::string_view classification_name(DataClassification level) noexcept {
  switch (level) {
    case DataClassification::Public: return "Public";
    case DataClassification::Internal: return "Internal";
    case DataClassification::Sensitive: return "Sensitive";
    case DataClassification::PII: return "PII";
    case DataClassification::GDPR: return "GDPR";
    case DataClassification::HighlyConfidential: return "HighlyConfidential";
  }
  return "HighlyConfidential";
}

// Gives, for example, "field 'age': must be positive (min) [value: -1]"; without a value the
// bracket is left out. Message and value are printed as they stand, so masking for a classified
// field has to be done before this is called.
std::string ValidationError::display() const {
  std::string out = fmt::format("field '{}': {} ({})", field, message, rule);
  if (value) fmt::format_to(std::back_inserter(out), " [value: {}]", *value);
  return out;
}

// Joins the errors with "; " in their stored order. An empty list leaves just the prefix.
std::string ValidationErrors::display() const {
  std::string out = "validation failed: ";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += "; ";
    out += errors[i].display();
  }
  return out;
}

// Wraps a driver error without looking at it: the SQLSTATE report, constraint and table are not
// filled in here. Use from_driver() when callers need those or need constraint violations told
// apart.
VuzuvozuError VuzuvozuError::database(sql::SqlError error) {
  VuzuvozuError e(ErrorKind::Database);
  e.driver_ = std::move(error);
  return e;
}

// Turns a driver error into ConstraintViolation or Database. With a server report of 23505 the
// result is ConstraintViolation of kind Unique; a failure the server did not report, such as one
// raised on the client side, stays Database with its report Undetermined.
VuzuvozuError VuzuvozuError::from_driver(sql::SqlError error) {
  SqlstateReport report = SqlstateReport::Undetermined;
  // Three outcomes are kept apart: the server reported an error with a code (Reported), reported
  // one without a code (NotReported), or the error did not come from the server at all
  // (Undetermined).
  if (error.server_reported()) report = error.sqlstate() ? SqlstateReport::Reported : SqlstateReport::NotReported;
  // What the server reported travels with every database error, constraint or not.
  std::optional<std::string> sqlstate, constraint, table;
  // These are taken out before the driver error is moved into the result below. They are read only
  // from server-reported errors, so the fields stay empty otherwise.
  if (error.server_reported()) {
    sqlstate = error.sqlstate();
    constraint = error.constraint();
    table = error.table();
  }
  // The dereference relies on Reported being set only when the error has a SQLSTATE, which was
  // copied just above.
  const auto kind = report == SqlstateReport::Reported ? constraint_kind_from_sqlstate(*sqlstate) : std::nullopt;
  // Only the branch that is chosen runs, so the driver error is moved here for plain database
  // errors alone. For a constraint violation it is still intact and is moved in the block below.
  VuzuvozuError e = kind ? VuzuvozuError(ErrorKind::ConstraintViolation) : database(std::move(error));
  if (kind) {
    e.constraint_kind_ = *kind;
    e.driver_ = std::move(error);
  }
  e.report_ = report;
  e.sqlstate_ = std::move(sqlstate);
  e.constraint_ = std::move(constraint);
  e.table_ = std::move(table);
  return e;
}

// The statement is kept beside the message but printed by neither display() nor debug(), so SQL
// text does not reach logs through them. Anything the reader of the message must see belongs in
// the message.
VuzuvozuError VuzuvozuError::ddl_failed(std::string message, std::optional<std::string> sql) {
  VuzuvozuError e = simple(ErrorKind::DdlFailed, std::move(message));
  e.sql_ = std::move(sql);
  return e;
}

// The position of the request goes into the count and the field is identified by fingerprint, not
// by name. Index 2 on model User with a null value reads "required field unavailable on User:
// request 2 (<fingerprint>), NullValue". debug() leaves the index out.
VuzuvozuError VuzuvozuError::required_field_unavailable(std::string model, std::uint64_t required_index,
                                                        std::string field_fingerprint,
                                                        RequiredFieldUnavailableReason reason) {
  VuzuvozuError e = simple(ErrorKind::RequiredFieldUnavailable, std::move(model));
  e.count_ = required_index;
  e.b_ = std::move(field_fingerprint);
  e.c_ = std::string(reason_name(reason));
  return e;
}

// Both tenants are plain strings, so swapping them compiles but reverses the message: the
// transaction's tenant comes first, the requested one second.
VuzuvozuError VuzuvozuError::tenant_mismatch(std::string model, std::string transaction_tenant,
                                             std::string requested_tenant) {
  VuzuvozuError e = simple(ErrorKind::TenantMismatch, std::move(model));
  e.b_ = std::move(transaction_tenant);
  e.c_ = std::move(requested_tenant);
  return e;
}

// The lock and dialect are copied into owned strings, so the caller's views need not outlive the
// call. The same holds for the other factories that take a string_view.
VuzuvozuError VuzuvozuError::row_lock_unsupported(std::string model, std::string_view lock,
                                                  std::string_view dialect) {
  VuzuvozuError e = simple(ErrorKind::RowLockUnsupported, std::move(model));
  e.b_ = std::string(lock);
  e.c_ = std::string(dialect);
  return e;
}

VuzuvozuError VuzuvozuError::row_classified_aggregate_refused(std::string model, std::string_view operation) {
  VuzuvozuError e = simple(ErrorKind::RowClassifiedAggregateRefused, std::move(model));
  e.b_ = std::string(operation);
  return e;
}

// The derived model takes the first slot and its source the second, while display() prints the
// operation first, then the derived model, then the source.
VuzuvozuError VuzuvozuError::row_classified_derived_refused(std::string derived_model, std::string source_model,
                                                            std::string_view operation) {
  VuzuvozuError e = simple(ErrorKind::RowClassifiedDerivedRefused, std::move(derived_model));
  e.b_ = std::move(source_model);
  e.c_ = std::string(operation);
  return e;
}

// Takes a fingerprint of the column, since the message goes to a caller whose clearance is below
// the column's classification. The position says where in the query the column was referenced.
VuzuvozuError VuzuvozuError::classified_column_refused(std::string model, std::string_view position,
                                                       std::string column_fingerprint) {
  VuzuvozuError e = simple(ErrorKind::ClassifiedColumnRefused, std::move(model));
  e.b_ = std::string(position);
  e.c_ = std::move(column_fingerprint);
  return e;
}

VuzuvozuError VuzuvozuError::unscoped_node_refused(std::string model, std::string_view node,
                                                   std::string_view missing_input) {
  VuzuvozuError e = simple(ErrorKind::UnscopedNodeRefused, std::move(model));
  e.b_ = std::string(node);
  e.c_ = std::string(missing_input);
  return e;
}

// The levels are stored as bytes and cast back to DataClassification in display(). Declared comes
// before requested; with PII and Internal the message says the policy would lower the field from
// PII to Internal. debug() prints the model and field but not the levels.
VuzuvozuError VuzuvozuError::deployment_classification_lowered(std::string model, std::string field,
                                                               DataClassification declared,
                                                               DataClassification requested) {
  VuzuvozuError e = simple(ErrorKind::DeploymentClassificationLowered, std::move(model));
  e.b_ = std::move(field);
  e.level_a_ = static_cast<std::uint8_t>(declared);
  e.level_b_ = static_cast<std::uint8_t>(requested);
  return e;
}

// The policy's name matched no field of the model, so it is passed as a fingerprint and not echoed
// in the message.
VuzuvozuError VuzuvozuError::deployment_classification_unknown_field(std::string model,
                                                                     std::string field_fingerprint) {
  VuzuvozuError e = simple(ErrorKind::DeploymentClassificationUnknownField, std::move(model));
  e.b_ = std::move(field_fingerprint);
  return e;
}

VuzuvozuError VuzuvozuError::tenant_scoped_method_required(std::string model, std::string_view method,
                                                           std::string_view replacement) {
  VuzuvozuError e = simple(ErrorKind::TenantScopedMethodRequired, std::move(model));
  e.b_ = std::string(method);
  e.c_ = std::string(replacement);
  return e;
}

// Here the first slot holds the name of a source, not of a model as in the neighbouring factories.
VuzuvozuError VuzuvozuError::tenant_scope_unproven(std::string source_name, std::string column) {
  VuzuvozuError e = simple(ErrorKind::TenantScopeUnproven, std::move(source_name));
  e.b_ = std::move(column);
  return e;
}

VuzuvozuError VuzuvozuError::reservoir_rebind_rejected(std::string existing, std::string attempted) {
  VuzuvozuError e = simple(ErrorKind::ReservoirRebindRejected, std::move(existing));
  e.b_ = std::move(attempted);
  return e;
}

// The errors live in their own member and the text slots stay unused, so both renderings take
// their text from the list's display().
VuzuvozuError VuzuvozuError::validation_failed(ValidationErrors errors) {
  VuzuvozuError e(ErrorKind::ValidationFailed);
  e.validation_ = std::move(errors);
  return e;
}

// The missing names are kept as a list and joined only in display(); debug() shows the product
// name alone.
VuzuvozuError VuzuvozuError::parameterized_product(std::string product, std::vector<std::string> missing_params) {
  VuzuvozuError e = simple(ErrorKind::ParameterizedProduct, std::move(product));
  e.list_ = std::move(missing_params);
  return e;
}

VuzuvozuError VuzuvozuError::node_registration(std::string model, std::string node_type) {
  VuzuvozuError e = simple(ErrorKind::NodeRegistration, std::move(model));
  e.b_ = std::move(node_type);
  return e;
}

// The user-facing message. Database and ConstraintViolation dereference the driver error, and the
// latter also the constraint kind, so errors of these kinds must be built through database() or
// from_driver(). The switch has no default, which lets the compiler warn about a kind without a
// message; a value outside the enum gives an empty string.
std::string VuzuvozuError::display() const {
  switch (kind_) {
    case ErrorKind::Database: return "database error: " + sql::log_safe_error(*driver_);
    case ErrorKind::ConstraintViolation:
      return fmt::format("constraint violation ({}): {}", constraint_kind_display(*constraint_kind_),
                         sql::log_safe_error(*driver_));
    case ErrorKind::Config: return "configuration error: " + a_;
    // Migration, DdlFailed and Conflict redact their message here because it can repeat driver
    // text. Most other kinds print their slots as given, so their callers must pass text that is
    // fit to show.
    case ErrorKind::Migration: return "migration failed: " + redacted(a_);
    case ErrorKind::DdlFailed: return "DDL failed: " + redacted(a_);
    case ErrorKind::SchemaPoisoned:
      return fmt::format("schema poisoned: model '{}' has a failed migration; clear poison or restart with "
                         "corrected schema",
                         a_);
    case ErrorKind::QueryBuild: return "query build error: " + a_;
    case ErrorKind::InvalidIdentifier: return "invalid SQL identifier: " + a_;
    case ErrorKind::InvalidFilter: return "invalid filter operator: " + a_;
    case ErrorKind::ModelDefinition: return "model definition error: " + a_;
    case ErrorKind::RequiredFieldUnavailable:
      return fmt::format("required field unavailable on {}: request {} ({}), {}", a_, count_, b_, c_);
    case ErrorKind::NotFound: return "not found: " + a_;
    case ErrorKind::Conflict: return "conflict: " + redacted(a_);
    case ErrorKind::MissingEnvVar: return fmt::format("environment variable {} not set", a_);
    case ErrorKind::TransactionFinished: return "transaction already committed or rolled back";
    case ErrorKind::TransactionBeginFailed: return "failed to begin transaction: " + a_;
    case ErrorKind::PoolNotFound: return "pool not found: " + a_;
    case ErrorKind::SharedPoolSerializationBlocked:
      return "shared-pool Vuzuvozu instances are runtime-only and cannot be serialized";
    case ErrorKind::PoolConfigError: return "pool configuration error: " + a_;
    case ErrorKind::TenantRequired:
      return fmt::format("tenant required: model {} is multi-tenant but no tenant_id was provided", a_);
    case ErrorKind::TenantMismatch:
      return fmt::format(
          "tenant mismatch on model {}: this transaction is bound to tenant {} but the operation requested "
          "tenant {}",
          a_, b_, c_);
    case ErrorKind::RowLockUnsupported:
      return fmt::format(
          "row lock unsupported on model {}: {} is not available on {}; the read was refused rather than "
          "performed without the lock",
          a_, b_, c_);
    case ErrorKind::RowClassificationRequired:
      return fmt::format(
          "row classification required: model {} is row-classified but no classification was provided", a_);
    case ErrorKind::RowClassifiedAggregateRefused:
      return fmt::format(
          "aggregate refused: {} over row-classified model {} is refused by default; aggregate over a model that "
          "is not row-classified, or list the visible rows and aggregate them",
          b_, a_);
    case ErrorKind::RowClassifiedDerivedRefused:
      return fmt::format(
          "derived model refused: {} on derived model {} is refused because its source model {} is "
          "row-classified and a derived table carries no classification bound; read the source model through a "
          "bounded Express list, or derive from a model that is not row-classified",
          c_, a_, b_);
    case ErrorKind::ClassifiedColumnRefused:
      return fmt::format(
          "classified column refused: model {} has a column referenced in {} whose classification is above the "
          "caller's clearance (column {}). Remedies, narrowest first: raise the caller's clearance; or, if the "
          "field is genuinely public, declare `.classification(DataClassification::Public)` on it (this also "
          "fixes what `read()` returns); or drop the reference. Only as a deliberate analytics exemption, "
          "declare `allow_query_reference()` on that field \u2014 it permits GROUP BY, which discloses the "
          "column's distinct value set and frequency histogram",
          a_, b_, c_);
    case ErrorKind::UnscopedNodeRefused:
      return fmt::format(
          "unscoped node refused: `{}` applies no tenant predicate and model {} is multi-tenant; supply `{}` in "
          "the WORKFLOW inputs, or declare `allow_unscoped_nodes()` on the model for a deliberate cross-tenant "
          "operation",
          b_, a_, c_);
    // The declared level is passed twice: once as the level being lowered and again at the end,
    // where the message names the fail-closed default for a field that was never classified.
    case ErrorKind::DeploymentClassificationLowered: {
      const auto declared = classification_name(static_cast<DataClassification>(level_a_));
      const auto requested = classification_name(static_cast<DataClassification>(level_b_));
      return fmt::format(
          "deployment classification refused: policy entry for {}.{} would lower its effective classification "
          "from {} to {}. Raising needs no acknowledgment; lowering un-protects data the model author "
          "classified higher (or never classified at all, in which case {} is the fail-closed default). If "
          "the reduction is intended, declare `.acknowledge_lowering()` on that policy entry",
          a_, b_, declared, requested, declared);
    }
    case ErrorKind::DeploymentClassificationUnknownField:
      return fmt::format(
          "deployment classification refused: policy names field {} on model {}, which has no such field. A "
          "policy entry that matches nothing silently supplies no classification \u2014 check the field name "
          "against the model's declaration",
          b_, a_);
    case ErrorKind::TenantScopedMethodRequired:
      return fmt::format(
          "tenant required: `{}` applies no tenant predicate and model {} is multi-tenant; call `{}` with an "
          "explicit tenant_id",
          b_, a_, c_);
    case ErrorKind::TenantScopeUnproven:
      return fmt::format(
          "read scope unproven: source '{}' requires a scoped read but its executed query does not constrain "
          "column '{}'; refusing to return rows",
          a_, b_);
    case ErrorKind::ReservoirDenied: return "access denied";
    // Neither the existing nor the attempted name appears in this message; debug() prints both.
    case ErrorKind::ReservoirRebindRejected:
      return "reservoir rebind rejected: engine already bound to a different reservoir (rebinding widens the "
             "isolation boundary)";
    case ErrorKind::ValidationFailed: return validation_.display();
    // Missing names are joined with ", ", so two names a and b read "a, b". An empty list means no
    // parameters were given at all and gets its own wording, so the message does not end in a bare
    // colon.
    case ErrorKind::ParameterizedProduct: {
      std::string missing;
      for (std::size_t i = 0; i < list_.size(); ++i) {
        if (i) missing += ", ";
        missing += list_[i];
      }
      if (list_.empty()) missing = "<no parameters supplied>";
      return fmt::format("product '{}' is Parameterized; missing required parameters: {}", a_, missing);
    }
    case ErrorKind::NodeRegistration:
      return fmt::format("node registration failed for model '{}': node type '{}' is already registered", a_, b_);
  }
  return {};
}

// The developer-facing form: the kind name followed by its payload. It has a default branch, so a
// new kind compiles without a case here and prints its text slots unredacted; one whose message
// can hold driver text must join the Migration group.
std::string VuzuvozuError::debug() const {
  std::string out(kind_name());
  switch (kind_) {
    case ErrorKind::Database: out += "(" + driver_debug(*driver_) + ")"; break;
    case ErrorKind::ConstraintViolation: {
      // Undetermined stands unless the report says otherwise. The code is dereferenced only for
      // Reported, which from_driver() sets together with the SQLSTATE, so a unique violation shows
      // Reported with 23505 inside.
      std::string report = "Undetermined";
      if (report_ == SqlstateReport::NotReported) report = "NotReported";
      if (report_ == SqlstateReport::Reported) report = "Reported(" + core::debug_str(*sqlstate_) + ")";
      out += fmt::format(" {{ kind: {}, sqlstate: {}, constraint: {}, table: {}, source: {} }}",
                         constraint_kind_debug(*constraint_kind_), report,
                         constraint_ ? "Some(" + core::debug_str(*constraint_) + ")" : "None",
                         table_ ? "Some(" + core::debug_str(*table_) + ")" : "None", driver_debug(*driver_));
      break;
    }
    // These kinds carry no data, so the bare name is the whole output, without empty parentheses.
    case ErrorKind::TransactionFinished:
    case ErrorKind::SharedPoolSerializationBlocked:
    case ErrorKind::ReservoirDenied: break;
    case ErrorKind::ValidationFailed: out += "(" + core::debug_str(validation_.display()) + ")"; break;
    case ErrorKind::Migration:
    case ErrorKind::Conflict:
    case ErrorKind::DdlFailed: out += "(" + core::debug_str(redacted(a_)) + ")"; break;
    // Empty second and third slots are skipped, so a kind with one text prints one value. The
    // count, the levels and the list are not printed here; display() has them. An empty second
    // slot before a filled third one moves the third value up a place.
    default:
      out += "(" + core::debug_str(a_);
      if (!b_.empty()) out += ", " + core::debug_str(b_);
      if (!c_.empty()) out += ", " + core::debug_str(c_);
      out += ")";
  }
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz
