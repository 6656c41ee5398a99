#include "dudirar_evuvozaz/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudivir::dudirar_evuvozaz {
namespace {

using E = VuzuvozuError;

TEST(VuzuvozuErrorTest, EveryVariantsMessage) {
  ValidationErrors two;
  two.errors.push_back({"a", "min_length", "m1", std::nullopt});
  two.errors.push_back({"b", "pattern", "m2", "x"});
  struct Case {
    E error;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {E::config("c"), ErrorKind::Config, "configuration error: c"},
      {E::migration("m"), ErrorKind::Migration, "migration failed: m"},
      {E::ddl_failed("boom", "CREATE TABLE secret_sql"), ErrorKind::DdlFailed, "DDL failed: boom"},
      {E::schema_poisoned("User"), ErrorKind::SchemaPoisoned,
       "schema poisoned: model 'User' has a failed migration; clear poison or restart with corrected schema"},
      {E::query_build("q"), ErrorKind::QueryBuild, "query build error: q"},
      {E::invalid_identifier("i"), ErrorKind::InvalidIdentifier, "invalid SQL identifier: i"},
      {E::invalid_filter("f"), ErrorKind::InvalidFilter, "invalid filter operator: f"},
      {E::model_definition("d"), ErrorKind::ModelDefinition, "model definition error: d"},
      {E::required_field_unavailable("User", 1, "len=5+h=00000000", RequiredFieldUnavailableReason::UnknownField),
       ErrorKind::RequiredFieldUnavailable,
       "required field unavailable on User: request 1 (len=5+h=00000000), UnknownField"},
      {E::not_found("n"), ErrorKind::NotFound, "not found: n"},
      {E::conflict("x"), ErrorKind::Conflict, "conflict: x"},
      {E::missing_env_var("DATABASE_URL"), ErrorKind::MissingEnvVar, "environment variable DATABASE_URL not set"},
      {E::transaction_finished(), ErrorKind::TransactionFinished, "transaction already committed or rolled back"},
      {E::transaction_begin_failed("t"), ErrorKind::TransactionBeginFailed, "failed to begin transaction: t"},
      {E::pool_not_found("k"), ErrorKind::PoolNotFound, "pool not found: k"},
      {E::shared_pool_serialization_blocked(), ErrorKind::SharedPoolSerializationBlocked,
       "shared-pool Vuzuvozu instances are runtime-only and cannot be serialized"},
      {E::pool_config("p"), ErrorKind::PoolConfigError, "pool configuration error: p"},
      {E::tenant_required("Doc"), ErrorKind::TenantRequired,
       "tenant required: model Doc is multi-tenant but no tenant_id was provided"},
      {E::tenant_mismatch("Doc", "t1", "t2"), ErrorKind::TenantMismatch,
       "tenant mismatch on model Doc: this transaction is bound to tenant t1 but the operation requested tenant t2"},
      {E::row_lock_unsupported("Doc", "FOR UPDATE", "SQLite"), ErrorKind::RowLockUnsupported,
       "row lock unsupported on model Doc: FOR UPDATE is not available on SQLite; the read was refused rather than "
       "performed without the lock"},
      {E::row_classification_required("Doc"), ErrorKind::RowClassificationRequired,
       "row classification required: model Doc is row-classified but no classification was provided"},
      {E::row_classified_aggregate_refused("Doc", "count"), ErrorKind::RowClassifiedAggregateRefused,
       "aggregate refused: count over row-classified model Doc is refused by default; aggregate over a model that "
       "is not row-classified, or list the visible rows and aggregate them"},
      {E::row_classified_derived_refused("D", "S", "refresh"), ErrorKind::RowClassifiedDerivedRefused,
       "derived model refused: refresh on derived model D is refused because its source model S is row-classified "
       "and a derived table carries no classification bound; read the source model through a bounded Express list, "
       "or derive from a model that is not row-classified"},
      {E::classified_column_refused("Doc", "ORDER BY", "len=3+h=12345678"), ErrorKind::ClassifiedColumnRefused,
       "classified column refused: model Doc has a column referenced in ORDER BY whose classification is above the "
       "caller's clearance (column len=3+h=12345678). Remedies, narrowest first: raise the caller's clearance; or, "
       "if the field is genuinely public, declare `.classification(DataClassification::Public)` on it (this also "
       "fixes what `read()` returns); or drop the reference. Only as a deliberate analytics exemption, declare "
       "`allow_query_reference()` on that field \u2014 it permits GROUP BY, which discloses the column's distinct "
       "value set and frequency histogram"},
      {E::unscoped_node_refused("Doc", "DocListNode", "tenant_id"), ErrorKind::UnscopedNodeRefused,
       "unscoped node refused: `DocListNode` applies no tenant predicate and model Doc is multi-tenant; supply "
       "`tenant_id` in the WORKFLOW inputs, or declare `allow_unscoped_nodes()` on the model for a deliberate "
       "cross-tenant operation"},
      {E::deployment_classification_lowered("Doc", "email", DataClassification::PII, DataClassification::Internal),
       ErrorKind::DeploymentClassificationLowered,
       "deployment classification refused: policy entry for Doc.email would lower its effective classification from "
       "PII to Internal. Raising needs no acknowledgment; lowering un-protects data the model author classified "
       "higher (or never classified at all, in which case PII is the fail-closed default). If the reduction is "
       "intended, declare `.acknowledge_lowering()` on that policy entry"},
      {E::deployment_classification_unknown_field("Doc", "len=1+h=0"), ErrorKind::DeploymentClassificationUnknownField,
       "deployment classification refused: policy names field len=1+h=0 on model Doc, which has no such field. A "
       "policy entry that matches nothing silently supplies no classification \u2014 check the field name against "
       "the model's declaration"},
      {E::tenant_scoped_method_required("Doc", "read", "read_for_tenant"), ErrorKind::TenantScopedMethodRequired,
       "tenant required: `read` applies no tenant predicate and model Doc is multi-tenant; call `read_for_tenant` "
       "with an explicit tenant_id"},
      {E::tenant_scope_unproven("src", "tenant_id"), ErrorKind::TenantScopeUnproven,
       "read scope unproven: source 'src' requires a scoped read but its executed query does not constrain column "
       "'tenant_id'; refusing to return rows"},
      {E::reservoir_denied(), ErrorKind::ReservoirDenied, "access denied"},
      {E::reservoir_rebind_rejected("a", "b"), ErrorKind::ReservoirRebindRejected,
       "reservoir rebind rejected: engine already bound to a different reservoir (rebinding widens the isolation "
       "boundary)"},
      {E::validation_failed({}), ErrorKind::ValidationFailed, "validation failed: "},
      {E::validation_failed(two), ErrorKind::ValidationFailed,
       "validation failed: field 'a': m1 (min_length); field 'b': m2 (pattern) [value: x]"},
      {E::parameterized_product("p", {}), ErrorKind::ParameterizedProduct,
       "product 'p' is Parameterized; missing required parameters: <no parameters supplied>"},
      {E::parameterized_product("p", {"a", "b"}), ErrorKind::ParameterizedProduct,
       "product 'p' is Parameterized; missing required parameters: a, b"},
      {E::node_registration("User", "UserCreateNode"), ErrorKind::NodeRegistration,
       "node registration failed for model 'User': node type 'UserCreateNode' is already registered"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.display(), c.message);
  }
  // The statement of a failed DDL is kept for the caller, never shown.
  EXPECT_EQ(*E::ddl_failed("boom", "CREATE TABLE secret_sql").ddl_sql(), "CREATE TABLE secret_sql");
}

TEST(VuzuvozuErrorTest, DriverErrorsAreClassifiedAndRedacted) {
  struct Case {
    std::optional<std::string> sqlstate;
    bool server;
    ErrorKind kind;
    std::optional<ConstraintKind> constraint;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"23505", true, ErrorKind::ConstraintViolation, ConstraintKind::Unique, "constraint violation (unique): "},
      {"23503", true, ErrorKind::ConstraintViolation, ConstraintKind::ForeignKey,
       "constraint violation (foreign_key): "},
      {"23502", true, ErrorKind::ConstraintViolation, ConstraintKind::NotNull, "constraint violation (not_null): "},
      {"23514", true, ErrorKind::ConstraintViolation, ConstraintKind::Check, "constraint violation (check): "},
      {"23P01", true, ErrorKind::ConstraintViolation, ConstraintKind::Exclusion, "constraint violation (exclusion): "},
      {"23001", true, ErrorKind::ConstraintViolation, ConstraintKind::Restrict, "constraint violation (restrict): "},
      {"23000", true, ErrorKind::ConstraintViolation, ConstraintKind::Other, "constraint violation (other): "},
      {"42601", true, ErrorKind::Database, std::nullopt, "database error: "},
      {std::nullopt, true, ErrorKind::Database, std::nullopt, "database error: "},
      {std::nullopt, false, ErrorKind::Database, std::nullopt, "database error: "},
  };
  for (const auto& c : cases) {
    sql::SqlError driver = c.server ? sql::SqlError::from_server(sql::SqlErrorKind::Other, sql::Backend::Postgres,
                                                                 "Key (email)=(ann@example.com) already exists.",
                                                                 c.sqlstate)
                                    : sql::SqlError(sql::SqlErrorKind::Connection, sql::Backend::Postgres,
                                                    "could not connect to postgres://u:hunter2@db/x");
    const E e = E::from_driver(driver);
    EXPECT_EQ(e.kind(), c.kind) << c.prefix;
    EXPECT_EQ(e.constraint_kind(), c.constraint);
    const std::string shown = e.display();
    EXPECT_TRUE(shown.starts_with(c.prefix)) << shown;
    EXPECT_EQ(shown.find("ann@example.com"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    EXPECT_EQ(e.debug().find("ann@example.com"), std::string::npos) << e.debug();
  }
  EXPECT_EQ(constraint_kind_from_sqlstate("42000"), std::nullopt);
  EXPECT_EQ(constraint_kind_from_sqlstate("23"), ConstraintKind::Other);
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
