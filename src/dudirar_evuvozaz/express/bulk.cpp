// Bulk update, bulk delete and bulk upsert.
#include <charconv>
#include <cctype>
#include <cmath>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log.h"
#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/express/internal.h"
#include "dudirar_evuvozaz/tenancy.h"
#include "sql/log_safe_error.h"

namespace rudivir::dudirar_evuvozaz {

using namespace express_detail;

namespace {

// A filter that names a column twice keeps both conditions (or is refused): a bulk
// write must never widen because one condition was dropped.
Result<core::Value> bulk_filter(const std::vector<FilterCondition>* filters) {
  // No filter list becomes an empty object, meaning no caller condition. Only the update can
  // arrive here with null; the delete takes its list by reference.
  if (!filters) return core::Value::empty_object();
  return filter_conditions_to_filter(*filters, true);
}

// The scope's tenant replaces any caller condition on its column.
std::optional<std::string> merge_scope_into_filter(core::Value& filter, const std::optional<TenantScope>& scope) {
  // Without a scope the filter stays as it is and no column is reported. Otherwise the returned
  // column tells the callers which key now belongs to the scope: the update passes it on to the
  // tenant consistency check, the delete compares it with the key it discounted.
  if (!scope) return std::nullopt;
  filter.as_object()->insert(scope->column, core::Value(std::string_view(scope->value)));
  return scope->column;
}

// Tells whether a caller condition is left once the scope has taken its column. With no column
// given, one key is enough; an empty filter yields false either way. It has to be asked before
// `merge_scope_into_filter`, which may replace a caller's condition under that same key.
bool has_key_other_than(const core::Value& filter, std::optional<std::string_view> column) {
  for (const auto& [key, value] : *filter.as_object()) {
    if (!column || key.view() != *column) return true;
  }
  return false;
}

// After the statement: a failure is logged with zero counts; a success invalidates the
// cache, publishes the event and is reported.
Result<BulkResult> finish_bulk(Express::State& state, const ModelDefinition& model, std::string_view operation,
                               Result<std::uint64_t> n, std::optional<std::string_view> tenant,
                               core::ValueMap payload) {
  if (!n) {
    (void)bulk_result_event(operation, model.name(), 0, 0, 0, std::nullopt);
    return std::unexpected(std::move(n.error()));
  }
  // One figure serves as both attempted and succeeded in the report, because a filter-based
  // statement has no per-row outcome.
  const auto affected = static_cast<std::int64_t>(*n);
  // Reached only after the statement has succeeded, so a failed write neither drops cached results
  // nor announces an event.
  invalidate_after_write(state, model, tenant);
  payload.insert("affected_count", core::Value(affected));
  publish_write_event(state, model.name(), operation, std::move(payload));
  return bulk_result_event(operation, model.name(), affected, affected, 0, std::nullopt);
}

// Shared body of both bulk updates. The filter gets its tenant condition before the SQL is built,
// the SQL is confined by clearance before it is translated, and `finish_bulk` handles the outcome.
Result<BulkResult> bulk_update_impl(Express::State& state, std::string_view model_name,
                                    std::optional<std::string_view> tenant,
                                    const std::vector<FilterCondition>* filters, Record updates) {
  const std::uint8_t clearance = captured_clearance();
  if (auto ok = reservoir_gate(state); !ok) return std::unexpected(std::move(ok.error()));
  EX_TRY(model_ptr, find_model(state, model_name));
  const ModelDefinition& model = *model_ptr;
  EX_TRY(scope, TenantScope::for_model(model, tenant));
  if (auto ok = validate(state, model, updates); !ok) return std::unexpected(std::move(ok.error()));
  EX_TRY(filter, bulk_filter(filters));
  // Refuses a filter that would vanish in the merge. If the scope's column is `tenant_id` and the
  // sole condition is on `tenant_id`, the merge would overwrite it and the update would reach
  // every row of the tenant; a further condition on `status` lets it through. A null or empty
  // filter passes, since there the caller asked for the whole tenant.
  if (scope && filters && !filters->empty() && !has_key_other_than(filter, scope->column)) {
    return std::unexpected(VuzuvozuError::query_build(fmt::format(
        "filter-based update supplied {} condition(s), none of which survives the tenant scope: every one names the "
        "guard column, which the resolved scope overwrites. The statement would widen from the rows named to every "
        "row of the tenant. Pass `None` as the filter if that is what was intended.",
        filters->size())));
  }
  const std::optional<std::string> guard_column = merge_scope_into_filter(filter, scope);
  EX_TRY(guard, check_update_tenant_consistency(model, guard_column));
  // Taken before `updates` is moved into the builder on the next line; afterwards there would be
  // nothing left to compare. The result only feeds the event payload.
  const ChangedFields changed = changed_fields(model, updates);
  EX_TRY(st, build_update_sql(model, &filter, core::Value(std::move(updates)), guard));
  // The statement's text, parameters and bind hints are handed over together so that they can stay
  // in step. This has to come before `translate`, because the translated copy is what runs.
  if (auto ok = confine_write(model, st.sql, st.params, &st.bind_hints, clearance); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  EX_TRY(text, translate(model.dialect(), st.sql));
  core::ValueMap payload;
  payload.insert("fields_changed", changed_fields_array(changed));
  payload.insert("classified_fields_changed_count", core::Value(static_cast<std::int64_t>(changed.classified)));
  // The tenant is passed on only when a scope was resolved, so an id given for a model without one
  // does not narrow the cache invalidation.
  return finish_bulk(state, model, "bulk_update", execute_primary(state, text, st.params, st.bind_hints),
                     scope ? tenant : std::nullopt, std::move(payload));
}

// Shared body of both bulk deletes. It follows the update's order of scope, filter, merge,
// confinement and translation, but insists on a caller condition in all cases.
Result<BulkResult> bulk_delete_impl(Express::State& state, std::string_view model_name,
                                    std::optional<std::string_view> tenant,
                                    const std::vector<FilterCondition>& filters) {
  const std::uint8_t clearance = captured_clearance();
  if (auto ok = reservoir_gate(state); !ok) return std::unexpected(std::move(ok.error()));
  EX_TRY(model_ptr, find_model(state, model_name));
  const ModelDefinition& model = *model_ptr;
  EX_TRY(scope, TenantScope::for_model(model, tenant));
  EX_TRY(filter, bulk_filter(&filters));
  const std::optional<std::string_view> discounted =
      scope ? std::optional<std::string_view>(scope->column) : std::nullopt;
  // Stricter than the update: an empty filter is refused as well, with or without a tenant scope,
  // because no key is found in it. Conditions that name only the scope's column count as none,
  // since the merge overwrites them.
  if (!has_key_other_than(filter, discounted)) {
    return std::unexpected(VuzuvozuError::query_build(
        "filter-based delete requires at least one condition that the tenant scope does not overwrite"));
  }
  const std::optional<std::string> merged = merge_scope_into_filter(filter, scope);
  // Holds the refusal above and the merge to the same key. If `merge_scope_into_filter` is ever
  // changed to key on another column, the delete stops here instead of running with a condition
  // lost.
  if (merged && *merged != *discounted) {
    return std::unexpected(VuzuvozuError::query_build(fmt::format(
        "delete predicate/scope disagreement on model {}: the empty-filter refusal discounted {} as the key this "
        "scope would overwrite, but the merge keyed on {} \u2014 a caller condition the refusal counted has been "
        "annihilated, so the tenant conjunct may be the statement's whole predicate",
        model.name(), *discounted, *merged)));
  }
  EX_TRY(st, build_delete_by_filter_sql(model, &filter));
  if (auto ok = confine_write(model, st.sql, st.params, nullptr, clearance); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  EX_TRY(text, translate(model.dialect(), st.sql));
  return finish_bulk(state, model, "bulk_delete", execute_primary(state, text, st.params),
                     scope ? tenant : std::nullopt, {});
}


// ---- multi-row statements --------------------------------------------------------------

// The key under which the database finds a record's conflicting row: UUIDs compare
// without case or hyphens, integer keys by number whether given as integers or as text.
// Keys that are equal here may still differ in the database (the other way round never
// matters: a record then only starts a statement of its own).
std::string conflict_key(const ModelDefinition& model, const core::Value& key) {
  // A model without a primary key field is treated as having a text key, so its string keys are
  // compared exactly as written.
  const FieldDef* f = model.primary_key_field();
  const auto kind = f ? f->field_type.base().kind() : FieldType::Kind::Text;
  // Integers are written in plain decimal whatever the column's type, the same form the text
  // branch below produces. On an integer key, 7 and " +7 " therefore both become "7".
  if (key.is_integer()) return std::to_string(key.integer_unchecked());
  if (const auto* text = key.as_string()) {
    const std::string_view v = text->view();
    if (kind == FieldType::Kind::Uuid) {
      std::string out;
      // Drops hyphens and braces and lowers A to F along with the other capitals, so "{AB-12}" and
      // "ab12" give one key. The text is not checked for being a valid UUID.
      for (const char c : v) {
        if (c == '-' || c == '{' || c == '}') continue;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      }
      return out;
    }
    if (kind == FieldType::Kind::Integer) {
      std::int64_t n = 0;
      // Surrounding blanks and one leading plus are removed first, because `from_chars` accepts
      // neither.
      std::string_view trimmed = v;
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
      const std::string_view digits = trimmed.starts_with('+') ? trimmed.substr(1) : trimmed;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The number counts only if the whole remainder was consumed: "007" becomes "7", while "7a",
      // an empty string or a value beyond 64 bits falls through and is kept as the original text,
      // blanks included.
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return std::to_string(n);
    }
    return std::string(v);
  }
  if (key.is_float() && kind == FieldType::Kind::Integer) {
    const double d = key.float_unchecked();
    // A whole number such as 3.0 becomes "3" and meets the integer 3; 3.5 keeps its display form.
    // The bound lies just below 2^63 (about 9.22e18), so the cast to a 64-bit integer stays in
    // range.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return std::to_string(static_cast<std::int64_t>(d));
    }
  }
  return value_display_form(key);
}

// The upsert of a run of records of one shape. Records that name a key already in the run
// start a new one: one statement must not touch a row twice (PostgreSQL refuses it), and
// separate statements in input order give exactly what one statement per record gives.
class UpsertBatch {
 public:
  // Keeps references to the model and connection, and `guard` as a view, so all three must outlive
  // the batch. Nothing is sent on destruction: the caller has to finish with `flush`.
  UpsertBatch(const ModelDefinition& model, sql::PooledConnection& conn, std::optional<std::string_view> guard)
      : model_(model), conn_(conn), guard_(guard) {}

  // Adds a built row, sending what is pending first when the row does not fit.
  Result<void> add(UpsertRow row, const core::Value* key) {
    std::string key_text;
    // A missing or null key leaves the text empty, and such a row never counts as a repeat.
    if (key && !key->is_null()) key_text = conflict_key(model_, *key);
    // Measured here because the parameters are moved out of `row` further down.
    const std::size_t bytes = bound_bytes(row.params);
    // Columns are compared with their order. On an empty batch this is false, which does no harm,
    // as the flush below also asks for pending rows.
    const bool same_shape = rows_ != 0 && row.columns == shape_.columns;
    const bool fits = params_.size() + row.params.size() <= bind_limit(model_.dialect()) &&
                      bytes_ + bytes <= kStatementBytes && rows_ < kStatementRows;
    const bool repeated = !key_text.empty() && keys_.contains(key_text);
    // Keys 1, 2, 1 give two statements, {1, 2} and then {1}, so the later record still wins. A row
    // too large for the limits on its own is still accepted into an empty batch and goes out
    // alone.
    if (rows_ != 0 && (!same_shape || !fits || repeated)) {
      if (auto ok = flush(); !ok) return ok;
    }
    // Must follow the flush, which is what brings `rows_` back to 0. The first row of a run lends
    // its columns and placeholders to the whole statement.
    if (rows_ == 0) {
      shape_.columns = std::move(row.columns);
      shape_.placeholders = std::move(row.placeholders);
      shape_.update_columns = std::move(row.update_columns);
    }
    // Parameters and hints are appended in row order, the order in which the repeated placeholder
    // groups expect them. The hints must grow along with the values.
    params_.insert(params_.end(), std::make_move_iterator(row.params.begin()),
                   std::make_move_iterator(row.params.end()));
    hints_.insert(hints_.end(), row.bind_hints.begin(), row.bind_hints.end());
    if (!key_text.empty()) keys_.insert(std::move(key_text));
    bytes_ += bytes;
    ++rows_;
    return {};
  }

  // Sends the pending rows as one statement.
  Result<void> flush() {
    // Makes a flush on an empty batch harmless, so callers can finish with one unconditionally.
    if (rows_ == 0) return {};
    EX_TRY(sql, build_upsert_rows_sql(model_, shape_, rows_, guard_));
    EX_TRY(text, translate(model_.dialect(), sql));
    Result<std::uint64_t> done = execute_on(conn_, text, params_, hints_);
    // The batch is emptied before the outcome is examined, but after the parameters have been
    // used, so it is empty after a failed execution too. `shape_` is left alone: with `rows_` at 0
    // it is not used, and the next `add` replaces it.
    rows_ = 0;
    bytes_ = 0;
    params_.clear();
    hints_.clear();
    keys_.clear();
    // An error here does not undo statements already sent; that is left to the transaction of the
    // caller.
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }

 private:
  const ModelDefinition& model_;
  sql::PooledConnection& conn_;
  std::optional<std::string_view> guard_;
  // Layout of the pending rows, meaningful only while `rows_` is above 0. Its parameters are not
  // used; those of all rows are gathered in `params_`.
  UpsertRow shape_;
  std::size_t rows_ = 0;
  std::size_t bytes_ = 0;
  std::vector<core::Value> params_;
  std::vector<std::uint8_t> hints_;
  // Normalised keys of the pending rows only. Clearing them with each flush is what lets a
  // repeated key go into the next statement.
  std::unordered_set<std::string> keys_;
};

// Reports all `n` records as failed, not just the one that broke, since none of them survives the
// rollback. Driver errors go through `log_safe_error` so that their raw text stays out of the log.
void log_upsert_failure(const ModelDefinition& model, std::int64_t n, const VuzuvozuError& error) {
  const std::string first =
      error.driver_error() ? sql::log_safe_error(*error.driver_error()) : error.display();
  RUDIVIR_LOG(core::LogLevel::Warn, kExpressTarget, "bulk_upsert.partial_failure: batch rolled back on first row error",
              {"operation", "bulk_upsert"}, {"model", model.name()}, {"attempted", n}, {"failed", n},
              {"first_error", first});
}

// The records of a tenant-guarded or row-classified model, one statement each with the
// checks around it; on the caller's transaction.
Result<void> upsert_one_by_one(sql::PooledConnection& conn, const ModelDefinition& model,
                               const std::vector<Record>& records, std::optional<std::string_view> guard,
                               std::optional<std::string_view> scoped_tenant, std::uint8_t clearance) {
  const auto n = static_cast<std::int64_t>(records.size());
  const std::string_view pk = model.primary_key_name();
  for (const auto& r : records) {
    // Each row's conflict gets the ceiling the reads have.
    if (auto ok = refuse_conflict_above_clearance(conn, model, r.get(pk), scoped_tenant, clearance); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    EX_TRY(st, build_upsert_sql(model, core::Value(r), guard));
    EX_TRY(text, translate(model.dialect(), st.sql));
    auto affected = execute_on(conn, text, st.params, st.bind_hints);
    if (!affected) {
      log_upsert_failure(model, n, affected.error());
      return std::unexpected(std::move(affected.error()));
    }
    // No row changed on a guarded upsert: either the row was already identical, or the
    // guard refused a key another tenant owns. MariaDB counts rows found, not changed,
    // so there a refused row looks like a written one and every keyed row is checked.
    if (!model.is_multi_tenant() || (*affected != 0 && model.dialect() != Dialect::MySql)) continue;
    const core::Value* key = r.get(pk);
    bool visible = false;
    if (key && !key->is_null()) {
      // Looks the key up under the caller's tenant and on the same connection, so the read sees
      // the rows this transaction has written. A row found means the record was already identical
      // or has just been written; no row means the key is held outside this tenant.
      EX_TRY(select, build_read_by_pk_sql(model, *key, true));
      EX_TRY(scoped, append_tenant_predicate(model, std::move(select), scoped_tenant));
      EX_TRY(check_text, translate(model.dialect(), scoped.sql));
      EX_TRY(rows, query_on(conn, check_text, scoped.params));
      visible = !rows.empty();
    }
    if (!visible) {
      RUDIVIR_LOG(core::LogLevel::Warn, kExpressTarget,
                  "bulk_upsert.partial_failure: an item's primary key is owned by another tenant; the conflict guard "
                  "refused it and the batch is rolled back",
                  {"operation", "bulk_upsert"}, {"model", model.name()}, {"attempted", n}, {"failed", 1});
      // Returning an error is enough to undo the earlier records: the caller then leaves without
      // committing, and its transaction is rolled back.
      return std::unexpected(VuzuvozuError::not_found(fmt::format(
          "bulk upsert on model '{}': the conflict guard refused the write for primary key {} \u2014 no row with that "
          "primary key is visible to this tenant, so another tenant owns it; the whole batch was rolled back",
          model.name(), record_id_text(model, key))));
    }
  }
  return {};
}

// The records of any other model in multi-row statements, on the caller's transaction.
Result<void> upsert_in_batches(sql::PooledConnection& conn, const ModelDefinition& model, std::vector<Record> records,
                               std::optional<std::string_view> guard) {
  // The count is only for the failure log, which reports the size of the whole batch and not of
  // the failing run.
  const auto n = static_cast<std::int64_t>(records.size());
  const std::string_view pk = model.primary_key_name();
  UpsertBatch batch(model, conn, guard);
  for (auto& r : records) {
    // The value owns the record until the end of this pass, so the key pointer handed to `add`
    // stays valid there; `add` keeps only a text made from it.
    const core::Value record(std::move(r));
    auto row = build_upsert_row(model, record, guard);
    if (!row) {
      // The rows before this one are sent first: their error comes first, as it would
      // with one statement per record.
      if (auto sent = batch.flush(); !sent) {
        log_upsert_failure(model, n, sent.error());
        return sent;
      }
      // A record that cannot be built is returned without the failure log, which is kept for
      // errors met while adding or sending rows.
      return std::unexpected(std::move(row.error()));
    }
    if (auto ok = batch.add(std::move(*row), record.object_unchecked().get(pk)); !ok) {
      log_upsert_failure(model, n, ok.error());
      return ok;
    }
  }
  // Sends the last run. Without it the rows since the previous flush would be lost while the
  // caller commits and reports them as written.
  if (auto sent = batch.flush(); !sent) {
    log_upsert_failure(model, n, sent.error());
    return sent;
  }
  return {};
}

}  // namespace

std::expected<BulkResult, VuzuvozuError> Express::bulk_update(std::string_view model,
                                                              const std::vector<FilterCondition>* filters,
                                                              Record updates) {
  if (auto ok = reservoir_gate(*state_); !ok) return std::unexpected(std::move(ok.error()));
  EX_TRY(m, express_detail::find_model(*state_, model));
  // A multi-tenant model is turned away by name, pointing to the method that takes a tenant,
  // before the shared body resolves a scope.
  if (m->is_multi_tenant()) {
    return std::unexpected(
        VuzuvozuError::tenant_scoped_method_required(m->name(), "bulk_update", "bulk_update_with_tenant"));
  }
  return bulk_update_impl(*state_, model, std::nullopt, filters, std::move(updates));
}

std::expected<BulkResult, VuzuvozuError> Express::bulk_update_with_tenant(std::string_view model,
                                                                          std::string_view tenant_id,
                                                                          const std::vector<FilterCondition>* filters,
                                                                          Record updates) {
  // Goes straight to the shared body, which runs the same gate and model lookup and resolves the
  // scope from `tenant_id`.
  return bulk_update_impl(*state_, model, tenant_id, filters, std::move(updates));
}

std::expected<BulkResult, VuzuvozuError> Express::bulk_delete(std::string_view model,
                                                              const std::vector<FilterCondition>& filters) {
  if (auto ok = reservoir_gate(*state_); !ok) return std::unexpected(std::move(ok.error()));
  EX_TRY(m, express_detail::find_model(*state_, model));
  // The same refusal as in `bulk_update`, made before the filters are examined.
  if (m->is_multi_tenant()) {
    return std::unexpected(
        VuzuvozuError::tenant_scoped_method_required(m->name(), "bulk_delete", "bulk_delete_with_tenant"));
  }
  return bulk_delete_impl(*state_, model, std::nullopt, filters);
}

std::expected<BulkResult, VuzuvozuError> Express::bulk_delete_with_tenant(std::string_view model,
                                                                          std::string_view tenant_id,
                                                                          const std::vector<FilterCondition>& filters) {
  return bulk_delete_impl(*state_, model, tenant_id, filters);
}

// Runs with an empty write scope, so a tenant-guarded or classified model has to pass the scope
// checks in `bulk_upsert_scoped` without one.
std::expected<BulkResult, VuzuvozuError> Express::bulk_upsert(std::string_view model, std::vector<Record> records,
                                                              const std::vector<std::string>* conflict_columns) {
  return bulk_upsert_scoped(model, std::move(records), conflict_columns, WriteScope{});
}

std::expected<BulkResult, VuzuvozuError> Express::bulk_upsert_with_tenant(
    std::string_view model, std::vector<Record> records, std::string_view tenant_id,
    const std::vector<std::string>* conflict_columns) {
  return bulk_upsert_scoped(model, std::move(records), conflict_columns, WriteScope::tenant(tenant_id));
}

// Everything that can be refused without the database is refused first: empty input, scope,
// validation, conflict columns. Only then is a connection taken and a transaction opened, in which
// either all records are written or none.
std::expected<BulkResult, VuzuvozuError> Express::bulk_upsert_scoped(std::string_view model_name,
                                                                     std::vector<Record> records,
                                                                     const std::vector<std::string>* conflict_columns,
                                                                     const WriteScope& scope) {
  const std::uint8_t clearance = captured_clearance();
  if (auto ok = reservoir_gate(*state_); !ok) return std::unexpected(std::move(ok.error()));
  if (records.empty()) return std::unexpected(VuzuvozuError::query_build("bulk_upsert requires at least one record"));
  EX_TRY(model_ptr, express_detail::find_model(*state_, model_name));
  const ModelDefinition& model = *model_ptr;
  const std::string_view pk = model.primary_key_name();
  if (auto ok = require_classification(model, scope); !ok) return std::unexpected(std::move(ok.error()));
  const std::optional<std::string_view> tenant =
      scope.tenant_id ? std::optional<std::string_view>(*scope.tenant_id) : std::nullopt;
  EX_TRY(tenant_scope, TenantScope::for_model(model, tenant));
  // Runs over all records before validation, so `validate` sees the values that will be written.
  // When no tenant scope was resolved, the tenant is left out of the merge and only the
  // classification is carried over.
  for (auto& r : records) merge_scope(model, r, tenant_scope ? scope : WriteScope{{}, scope.classification});
  EX_TRY(guard, check_upsert_tenant_consistency(
                    model, tenant_scope ? std::optional<std::string_view>(tenant_scope->column) : std::nullopt));
  for (const auto& r : records) {
    if (auto ok = validate(*state_, model, r); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Null and an empty list both mean the primary key. Repeating the primary key is accepted; the
  // first other name ends the call.
  if (conflict_columns) {
    for (const auto& c : *conflict_columns) {
      if (c == pk) continue;
      return std::unexpected(VuzuvozuError::query_build(fmt::format(
          "bulk_upsert conflict_columns currently accept only the primary key ({}); non-PK conflict targets are not "
          "yet supported",
          pk)));
    }
  }
  // Read before the records are moved into the batch path, since the event and the report still
  // need the count.
  const auto n = static_cast<std::int64_t>(records.size());
  const std::optional<std::string_view> scoped_tenant = tenant_scope ? tenant : std::nullopt;
  EX_TRY(conn, acquire(*state_));
  auto begun = conn.begin(sql::TxMode::Immediate);
  if (!begun) return std::unexpected(VuzuvozuError::from_driver(std::move(begun.error())));
  // Declared after `conn`, so on an early return the transaction is destroyed, and thereby rolled
  // back, while its connection still exists.
  sql::Transaction tx = std::move(*begun);
  // A model without a tenant guard or row classification has no per-row check: its
  // records go in multi-row statements.
  const bool per_row = model.is_multi_tenant() || model.is_row_classified();
  auto written = per_row ? upsert_one_by_one(conn, model, records, guard, scoped_tenant, clearance)
                         : upsert_in_batches(conn, model, std::move(records), guard);
  // The log entry for a write failure has already been made by the helper that met it, so the
  // error is only passed on.
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto ok = tx.commit(); !ok) return std::unexpected(VuzuvozuError::from_driver(std::move(ok.error())));
  // Comes after the commit. Invalidating earlier would let a concurrent read put the old rows back
  // into the cache.
  invalidate_after_write(*state_, model, scoped_tenant);
  core::ValueMap payload;
  payload.insert("count", core::Value(n));
  publish_write_event(*state_, model.name(), "bulk_upsert", std::move(payload));
  // The report has no partial case: after a commit all `n` records count as succeeded, including
  // those whose row was already identical.
  return bulk_result_event("bulk_upsert", model.name(), n, n, 0, std::nullopt);
}

}  // namespace rudivir::dudirar_evuvozaz
