// Update, delete and compare-and-set by key inside a transaction. Each is one statement on
// the transaction's connection; when it changed no row, a read by key within the tenant's
// scope tells "nothing to change" from "no such row".
#include <fmt/format.h>

#include <limits>
#include <utility>

#include "dudirar_evuvozaz/query.h"
#include "dudirar_evuvozaz/transaction.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

using Err = VuzuvozuError;

// Linear search by exact name that returns the first match, or null when there is none. The
// pointer refers to an element of the model's own field list, so it must not outlive the model.
const FieldDef* find_field(const ModelDefinition& model, std::string_view name) {
  for (const auto& f : model.fields()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// A revision column must be a required, non-nullable integer, because compare_and_set matches it
// by equality and writes back a number one higher. Key, auto-managed, soft-delete, tenant and
// row-classification columns are ruled out, since each already has another role that a counter
// would overwrite.
bool usable_revision_column(const ModelDefinition& model, const FieldDef& f) {
  if (f.field_type.kind() != FieldType::Kind::Integer || !f.required || f.nullable) return false;
  if (f.primary_key || f.auto_managed || f.soft_delete) return false;
  if (model.is_multi_tenant() && f.name == model.tenant_column()) return false;
  if (model.is_row_classified() && f.name == model.row_classification_column()) return false;
  return true;
}

// Borrows the text without copying it, so the optional passed in must outlive the result. The
// callers here pass prepared->tenant, which lives until they return.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// Refuses arrays and objects before they can reach a statement builder. Other kinds pass, null
// included, so this checks the shape of the key and not whether it suits the key column.
std::expected<void, Err> check_scalar_key(std::string_view operation, const ModelDefinition& model,
                                          const core::Value& pk) {
  if (!pk.is_array() && !pk.is_object()) return {};
  return std::unexpected(Err::query_build(
      fmt::format("{} on model '{}' addresses a single row by primary key, but the id is a {} rather than a scalar; an "
                  "object in that position is read as a filter OPERATOR and would widen the statement to every row in "
                  "scope",
                  operation, model.name(), pk.is_array() ? "array" : "object")));
}

// Reads the row back by key within the tenant's scope and reports only whether one came back. A
// failed read stays an error and is not turned into false, which callers would take for a missing
// row.
std::expected<bool, Err> VuzuvozuTransaction::key_visible(const ModelDefinition& model, const core::Value& pk,
                                                          std::optional<std::string_view> tenant) {
  auto row = read_back_by_pk(model, pk, tenant);
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

// Shared first step of update, remove and compare_and_set. The key is checked against the prepared
// model, and the operation name serves only to word the error. Nothing has been written when this
// fails.
std::expected<VuzuvozuTransaction::Prepared, Err> VuzuvozuTransaction::prepare_keyed_write(
    std::string_view operation, const ModelDefinition& model, const core::Value& pk,
    std::optional<std::string_view> tenant_id) const {
  auto prepared = prepare_model(model, tenant_id, true);
  if (!prepared) return prepared;
  if (auto ok = check_scalar_key(operation, prepared->model, pk); !ok) return std::unexpected(std::move(ok.error()));
  return prepared;
}

// Turns a changed-row count into an outcome. A positive count is answered directly as Applied,
// without a second query. With 0, the key is read: a visible row gives Unchanged and none gives
// NoMatch, so a row hidden from this read looks the same as one that does not exist.
std::expected<KeyedWriteOutcome, Err> VuzuvozuTransaction::keyed_outcome(const ModelDefinition& model,
                                                                         const core::Value& pk,
                                                                         std::optional<std::string_view> tenant,
                                                                         std::uint64_t changed) {
  if (changed > 0) return KeyedWriteOutcome{KeyedWriteOutcome::Kind::Applied, changed};
  auto visible = key_visible(model, pk, tenant);
  if (!visible) return std::unexpected(std::move(visible.error()));
  return KeyedWriteOutcome{*visible ? KeyedWriteOutcome::Kind::Unchanged : KeyedWriteOutcome::Kind::NoMatch, 0};
}

// Common tail of update and compare_and_set. The tenant consistency check must succeed first,
// because the value it yields is handed to the statement builder. The filter is taken from the
// predicate as it stands, so callers add extra conditions to it beforehand. Returns the number of
// changed rows and leaves their meaning to the caller.
std::expected<std::uint64_t, Err> VuzuvozuTransaction::run_keyed_update(const ModelDefinition& model,
                                                                         const TenantPredicate& predicate,
                                                                         core::ValueMap patch) {
  auto guard = check_update_tenant_consistency(model, predicate.tenant_column);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto st = build_update_sql(model, &predicate.filter, core::Value(std::move(patch)), *guard);
  if (!st) return std::unexpected(std::move(st.error()));
  return execute(st->sql, st->params, st->bind_hints);
}

// Builds a predicate from key and tenant, runs the patch through run_keyed_update, and lets
// keyed_outcome explain a count of 0.
std::expected<KeyedWriteOutcome, Err> VuzuvozuTransaction::update(const ModelDefinition& model, const core::Value& pk,
                                                                  core::ValueMap patch,
                                                                  std::optional<std::string_view> tenant_id) {
  auto prepared = prepare_keyed_write("update", model, pk, tenant_id);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const ModelDefinition& m = prepared->model;
  const auto tenant = view_of(prepared->tenant);
  // The tenant is passed on only for a multi-tenant model, since other models have no tenant
  // column to compare it with.
  TenantPredicate predicate = update_tenant_predicate(m, m.primary_key_name(), pk, m.is_multi_tenant() ? tenant : std::nullopt);
  auto n = run_keyed_update(m, predicate, std::move(patch));
  if (!n) return std::unexpected(std::move(n.error()));
  return keyed_outcome(m, pk, tenant, *n);
}

// Unlike update, the delete is first built from the key alone and the tenant predicate is appended
// to the finished statement. It must be appended before execute, because without it the key alone
// would select the row.
std::expected<KeyedWriteOutcome, Err> VuzuvozuTransaction::remove(const ModelDefinition& model, const core::Value& pk,
                                                                  std::optional<std::string_view> tenant_id) {
  auto prepared = prepare_keyed_write("delete", model, pk, tenant_id);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const ModelDefinition& m = prepared->model;
  const auto tenant = view_of(prepared->tenant);
  auto st = build_delete_sql(m, pk);
  if (!st) return std::unexpected(std::move(st.error()));
  auto scoped = append_tenant_predicate(m, Statement{std::move(st->sql), std::move(st->params)}, tenant);
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  auto n = execute(scoped->sql, scoped->params, {});
  if (!n) return std::unexpected(std::move(n.error()));
  return keyed_outcome(m, pk, tenant, *n);
}

// Changes a row only if its revision still equals the expected one, and raises that revision in
// the same statement. No separate read comes before the write, so there is no gap between checking
// and changing. All argument checks come before the statement runs, so a refusal leaves the row
// untouched.
std::expected<RevisionOutcome, Err> VuzuvozuTransaction::compare_and_set(const ModelDefinition& model,
                                                                         const core::Value& pk, core::ValueMap patch,
                                                                         std::string_view revision_column,
                                                                         std::int64_t expected_revision,
                                                                         std::optional<std::string_view> tenant_id) {
  auto prepared = prepare_keyed_write("compare-and-set", model, pk, tenant_id);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const ModelDefinition& m = prepared->model;
  // The column name comes from the caller and is resolved against the model before it is used as a
  // filter key and a patch key.
  const FieldDef* column = find_field(m, revision_column);
  if (!column) return std::unexpected(Err::query_build("unknown compare-and-set revision column"));
  if (!usable_revision_column(m, *column)) {
    return std::unexpected(Err::query_build("compare-and-set requires a writable, required integer revision column"));
  }
  // The new revision is set by this method, so a patch that carries the column too would compete
  // with it. Revision 0 is accepted, negative ones are not.
  if (expected_revision < 0 || patch.contains(revision_column)) {
    return std::unexpected(Err::query_build("compare-and-set revision must be nonnegative and absent from the patch"));
  }
  // Adding 1 to the largest 64-bit integer would be signed overflow, which is undefined in C++, so
  // this must come before the addition. The highest revision accepted is one below that limit.
  if (expected_revision == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(Err::query_build("compare-and-set revision overflow"));
  }
  const std::int64_t next = expected_revision + 1;
  const auto tenant = view_of(prepared->tenant);
  TenantPredicate predicate = update_tenant_predicate(m, m.primary_key_name(), pk, m.is_multi_tenant() ? tenant : std::nullopt);
  // The unchecked object access that follows relies on this test.
  if (!predicate.filter.is_object()) {
    return std::unexpected(Err::query_build("compare-and-set requires an object identity predicate"));
  }
  // With expected revision 7, the filter gains "revision equals 7" beside the key and tenant
  // conditions, and the patch sets 8. If another writer has already moved the row to 8, the filter
  // matches nothing and the count is 0.
  predicate.filter.object_unchecked().insert(revision_column, core::Value(expected_revision));
  patch.insert(revision_column, core::Value(next));
  auto n = run_keyed_update(m, predicate, std::move(patch));
  if (!n) return std::unexpected(std::move(n.error()));
  // Exactly one row is the only success. The name of the outcome matters: the new revision holds
  // only once the surrounding transaction commits, and a rollback undoes it.
  if (*n == 1) return RevisionOutcome{RevisionOutcome::Kind::AppliedPendingCommit, expected_revision, next};
  // The statement stays part of the open transaction; the caller decides what to do.
  if (*n > 1) return std::unexpected(Err::query_build("compare-and-set affected more than one primary-key row"));
  // Here the count is 0. The read uses key and tenant without the revision, so finding the row
  // means its revision did not match, and finding none means there is no row to update. Both
  // outcomes carry 0 for the two revisions, so a caller that wants the current one must read it.
  auto visible = key_visible(m, pk, tenant);
  if (!visible) return std::unexpected(std::move(visible.error()));
  return RevisionOutcome{*visible ? RevisionOutcome::Kind::RevisionConflict : RevisionOutcome::Kind::NoVisibleRow, 0, 0};
}

}  // namespace rudivir::dudirar_evuvozaz
