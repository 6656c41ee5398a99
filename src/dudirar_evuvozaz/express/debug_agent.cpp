/*
 * Maps framework errors to readable causes and compares registered models with the tables of the
 * live database. For an error, diagnose joins two independent results: the text root_cause picks
 * by error kind, and the context and suggestion ErrorEnhancer derives with the engine's database
 * URL at hand. For an engine, health_check runs in stages that depend on each other: reservoir
 * gate, pool connection, table list, then a check per model and a final pass over the tables. A
 * stage that fails early ends the run with what is known so far. No state is kept between calls.
 */
#include "dudirar_evuvozaz/express/debug_agent.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dudirar_evuvozaz/error_enhancer.h"
#include "dudirar_evuvozaz/express/internal.h"
#include "dudirar_evuvozaz/inspector.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

// Chooses one sentence per error kind. The accessors text(), second() and third() are positional
// slots whose meaning depends on the kind, so each case must read them as the code that raised
// that kind filled them. The switch has no default label, which lets compilers warn when a new
// enumerator gets no case.
std::string root_cause(const VuzuvozuError& e) {
  switch (e.kind()) {
    case ErrorKind::Database: return "Database-level error (connection, query, or constraint failure)";
    // Each optional part has its own fallback: no constraint kind counts as Other, no SQLSTATE
    // prints "<not reported>", and no constraint name leaves the ending off. With SQLSTATE 23505
    // and constraint uq_email the text ends in "SQLSTATE 23505) on constraint 'uq_email'".
    case ErrorKind::ConstraintViolation:
      return fmt::format("Integrity constraint violation ({}, SQLSTATE {}){}",
                         constraint_kind_display(e.constraint_kind().value_or(ConstraintKind::Other)),
                         e.sqlstate().value_or("<not reported>"),
                         e.constraint() ? fmt::format(" on constraint '{}'", *e.constraint()) : std::string());
    case ErrorKind::Config: return "Configuration error (invalid URL, missing settings)";
    case ErrorKind::Migration: return "Schema migration error";
    case ErrorKind::DdlFailed: return "Schema-migration DDL failed (auto_migrate fail-fast)";
    case ErrorKind::SchemaPoisoned: return "Schema poisoned by prior failed migration; subsequent access refused";
    case ErrorKind::QueryBuild: return "Query construction error (invalid data or missing fields)";
    case ErrorKind::InvalidIdentifier:
      return "Invalid SQL identifier (empty, too long, or contains disallowed characters)";
    case ErrorKind::InvalidFilter: return "Invalid filter expression";
    case ErrorKind::ModelDefinition: return "Model definition error (invalid schema)";
    // The error's own text is passed through here, the same result as the fallback after the
    // switch.
    case ErrorKind::RequiredFieldUnavailable: return e.display();
    case ErrorKind::NotFound: return "Record not found in database";
    case ErrorKind::Conflict: return "Data conflict (unique constraint violation)";
    case ErrorKind::MissingEnvVar: return fmt::format("Missing environment variable: {}", e.text());
    case ErrorKind::TransactionFinished: return "Transaction already committed or rolled back";
    case ErrorKind::TransactionBeginFailed: return "Failed to begin database transaction";
    case ErrorKind::PoolNotFound: return fmt::format("Shared pool not found in registry: {}", e.text());
    case ErrorKind::SharedPoolSerializationBlocked: return "Cannot serialize a shared-pool Vuzuvozu instance";
    case ErrorKind::PoolConfigError: return "Pool configuration is invalid";
    case ErrorKind::TenantRequired:
      return fmt::format("Model '{}' requires tenant isolation but no tenant_id was provided", e.text());
    // The slots are read in reverse: third() is the tenant that was asked for and second() the one
    // the transaction is bound to. Swapping them still compiles but turns the message around.
    case ErrorKind::TenantMismatch:
      return fmt::format("Operation requested tenant '{}' inside a transaction bound to tenant '{}'", e.third(),
                         e.second());
    case ErrorKind::RowLockUnsupported:
      return fmt::format(
          "Transactional read on model '{}' requested {}, which {} cannot take; the read was refused rather than "
          "performed without the lock",
          e.text(), e.second(), e.third());
    case ErrorKind::RowClassificationRequired:
      return fmt::format("Model '{}' is row-classified but no classification was provided", e.text());
    case ErrorKind::RowClassifiedAggregateRefused:
      return fmt::format(
          "'{}' over row-classified model '{}' is refused by default; list the rows the caller may see instead",
          e.second(), e.text());
    case ErrorKind::RowClassifiedDerivedRefused:
      return fmt::format(
          "'{}' on derived model '{}' is refused because its source model '{}' is row-classified and a derived table "
          "carries no classification bound; read the source through a bounded Express list",
          e.third(), e.text(), e.second());
    case ErrorKind::ClassifiedColumnRefused:
      return fmt::format(
          "Model '{}' was queried with a column in {} whose classification is above the caller's clearance; query "
          "refused (fail-closed) \u2014 raise the caller's clearance, drop the reference, or declare "
          "'allow_query_reference()' on that field (column {})",
          e.text(), e.second(), e.third());
    case ErrorKind::UnscopedNodeRefused:
      return fmt::format(
          "Model '{}' requires tenant isolation and node '{}' applies no tenant predicate; destructive operation "
          "refused (fail-closed) \u2014 supply '{}' in the workflow inputs, or declare 'allow_unscoped_nodes()' on "
          "the model for a deliberate cross-tenant operation",
          e.text(), e.second(), e.third());
    // The braces give the local variable its own scope; without them the later case labels would
    // jump past its initialization, which C++ rejects. The declared level is printed twice, as the
    // starting level and as the fail-closed default.
    case ErrorKind::DeploymentClassificationLowered: {
      const std::string_view before = classification_name(e.declared_level());
      return fmt::format(
          "Deployment classification policy would lower '{}.{}' from {} to {}; model registration refused "
          "(fail-closed) \u2014 raising a field needs no acknowledgment, but lowering un-protects data the model "
          "author classified higher (or never classified, in which case {} is the fail-closed default). If the "
          "reduction is intended, declare '.acknowledge_lowering()' on that policy entry",
          e.text(), e.second(), before, classification_name(e.requested_level()), before);
    }
    case ErrorKind::DeploymentClassificationUnknownField:
      return fmt::format(
          "Deployment classification policy names a field on model '{}' that the model does not declare; "
          "registration refused (fail-closed) \u2014 an entry matching nothing supplies no classification while "
          "looking like it does, so check the name against the model's declaration (field {})",
          e.text(), e.second());
    case ErrorKind::TenantScopedMethodRequired:
      return fmt::format(
          "Model '{}' requires tenant isolation and '{}' applies no tenant predicate; write refused (fail-closed) "
          "\u2014 call '{}' with an explicit tenant_id",
          e.text(), e.second(), e.third());
    case ErrorKind::TenantScopeUnproven:
      return fmt::format(
          "Source '{}' requires a scoped read but its query does not constrain column '{}' (the tenant column, or "
          "the row-classification column); read refused (fail-closed)",
          e.text(), e.second());
    case ErrorKind::ReservoirDenied:
      return "Mode-B reservoir isolation denied (caller's trust boundary does not resolve to this reservoir; "
             "read/write refused, fail-closed)";
    case ErrorKind::ReservoirRebindRejected:
      return "Mode-B reservoir rebind rejected (engine already bound to a different reservoir; rebinding would "
             "widen the isolation boundary)";
    // An error without a validation list counts as 0, so the pointer-like result is tested before
    // it is read. The plural follows the count: 1 gives "(1 error)", while 0 and 3 give "(0
    // errors)" and "(3 errors)".
    case ErrorKind::ValidationFailed: {
      const std::size_t n = e.validation_errors() ? e.validation_errors()->errors.size() : 0;
      return fmt::format("Field validation failed ({} error{})", n, n == 1 ? "" : "s");
    }
    case ErrorKind::ParameterizedProduct: {
      const auto& missing = e.missing_params();
      // An empty list means that no required name was declared, so there is nothing to join and
      // the message says that parameters are needed at all. Otherwise the names are listed: region
      // and year give "is missing required parameters: region, year".
      if (missing.empty()) {
        return fmt::format(
            "Parameterized product '{}' was called without any parameters; the product mode requires parameters "
            "even if no required names were declared",
            e.text());
      }
      return fmt::format("Parameterized product '{}' is missing required parameter{}: {}", e.text(),
                         missing.size() == 1 ? "" : "s", fmt::join(missing, ", "));
    }
    case ErrorKind::NodeRegistration:
      return fmt::format(
          "Node registration for model '{}' was refused because one of its 11 generated node type names is already "
          "registered. Node types are immutable after registration, so the earlier factory still serves that type. "
          "Register the model into a fresh registry, or resolve the duplicate model name.",
          e.text());
  }
  // Reached when the kind matches no case above. It also keeps the function from running off its
  // end without a value, which would be undefined behaviour.
  return e.display();
}

}  // namespace

// The three members of Diagnosis are filled by position and all hold text, so a changed order
// would compile and mislabel them. The generic advice is used only when the enhancer has no
// suggestion, which keeps suggested_fix filled in that case too.
Diagnosis diagnose(const Vuzuvozu& engine, const VuzuvozuError& error) {
  ErrorContext context;
  context.connection_url = engine.config().database_url;
  const EnhancedError enhanced = ErrorEnhancer::enhance(error, context);
  return Diagnosis{root_cause(error), enhanced.context,
                   enhanced.suggestion.value_or("Review the error message and check your Vuzuvozu configuration.")};
}

// Problems land at two levels: those of one model's table in its TableHealth, those of the whole
// database in the report. An empty table list therefore needs reading together with connected and
// issues, since it can mean no connection, a failed listing or no registered models.
std::expected<HealthReport, VuzuvozuError> health_check(Express& express) {
  if (auto ok = express.check_reservoir(); !ok) return std::unexpected(std::move(ok.error()));
  Vuzuvozu& engine = express.engine();
  HealthReport report;
  // A probe only: the result is a temporary destroyed at the end of the condition, so no returned
  // handle is held while the inspector calls below run. On failure connected keeps its default of
  // false.
  if (!engine.acquire_pool_connection()) {
    report.issues.emplace_back("Cannot acquire database connection from pool.");
    return report;
  }
  // Set before the listing, so a report with connected true and a listing issue tells a reachable
  // database with an unreadable schema from an unreachable one.
  report.connected = true;
  auto tables = inspector_tables(engine);
  if (!tables) {
    report.issues.push_back(fmt::format("Failed to list tables: {}", tables.error().display()));
    return report;
  }
  // Fetched once and used in both directions below: from models to tables here, then from tables
  // back to models.
  const auto models = engine.registered_models();
  for (const auto& model : models) {
    TableHealth t;
    t.name = model->table();
    // Names are compared exactly, letter case included. A model on "Users" and a table "users"
    // give two findings: the model's table is missing, and the table has no model.
    t.exists = std::find(tables->begin(), tables->end(), t.name) != tables->end();
    // A missing table skips the inspection and the count, which would only add follow-on errors.
    // Its entry is still reported, with row_count left empty rather than 0.
    if (!t.exists) {
      t.issues.push_back(
          fmt::format("table '{}' for model '{}' does not exist in the database", t.name, model->name()));
      report.tables.push_back(std::move(t));
      continue;
    }
    auto info = inspector_table_info(engine, t.name);
    if (info) t.row_count = info->row_count;
    // Tests whether a count is present, not its value: an empty table has a count of 0 and is not
    // counted again. This also runs when the inspection itself failed, so one table can end up
    // with a count and an inspection issue, or with both issues.
    if (!t.row_count) {
      // The inspection keeps no reason for a failed count: ask once more for it.
      auto count = inspector_row_count(engine, t.name);
      if (count) {
        t.row_count = *count;
      } else {
        t.issues.push_back(fmt::format("failed to count rows: {}", count.error().display()));
      }
    }
    // Columns can be compared only when the inspection succeeded. The check goes from model to
    // table and looks at names alone, so an extra database column or a differing type raises no
    // issue.
    if (!info) {
      t.issues.push_back(fmt::format("failed to inspect table: {}", info.error().display()));
    } else {
      for (const auto& f : model->fields()) {
        const bool found = std::any_of(info->columns.begin(), info->columns.end(),
                                       [&](const ColumnInfo& c) { return c.name == f.name; });
        if (!found) t.issues.push_back(fmt::format("model field '{}' not found in database table", f.name));
      }
    }
    report.tables.push_back(std::move(t));
  }
  // The reverse pass. These tables have no model and so no TableHealth, which is why they go to
  // the report's own issues. With tables a, b, c and models on a, b, d, the report lists a, b and
  // d, with d not existing, and one issue for c.
  for (const auto& table : *tables) {
    const bool known = std::any_of(models.begin(), models.end(), [&](const auto& m) { return m->table() == table; });
    if (!known) report.issues.push_back(fmt::format("database table '{}' exists but has no registered model", table));
  }
  return report;
}

}  // namespace rudivir::dudirar_evuvozaz
