// Update and upsert of one record.
#include <fmt/format.h>

#include "dudirar_evuvozaz/express/internal.h"
#include "dudirar_evuvozaz/sql_cast_hints.h"
#include "dudirar_evuvozaz/tenancy.h"

namespace rudivir::dudirar_evuvozaz {

using namespace express_detail;

namespace express_detail {

// Moves the SQL and its parameters through the splice and back, so text, parameters and bind hints
// stay in step. After a failure sql and params have already been moved from, so the caller has to
// drop the statement, as update_scoped does by returning at once.
Result<void> confine_write(const ModelDefinition& model, std::string& sql, std::vector<core::Value>& params,
                           std::vector<std::uint8_t>* hints, std::uint8_t clearance) {
  // Nothing is touched here, so a model without row classification keeps its statement exactly as
  // built.
  if (!model.is_row_classified()) return {};
  // The ceiling lands right behind the first " WHERE " (or at the end), so its bind
  // index is the number of placeholders before that point.
  const std::size_t where = sql.find(" WHERE ");
  const std::string_view before = std::string_view(sql).substr(0, where == std::string::npos ? sql.size() : where);
  // For "UPDATE t SET a = ?, b = ? WHERE id = ?" two placeholders come before the WHERE, so the
  // ceiling binds at index 2 and the key moves to index 3. This must be counted before the splice,
  // because before is a view into sql, which is moved from there.
  const auto index = static_cast<std::ptrdiff_t>(std::count(before.begin(), before.end(), '?'));
  EX_TRY(spliced, splice_row_classification_predicate(model, Statement{std::move(sql), std::move(params)}, clearance));
  sql = std::move(spliced.sql);
  params = std::move(spliced.params);
  // Hints match parameters by position, so the new parameter needs its own slot or each later hint
  // would describe the wrong value. An empty list means no hints at all and stays empty.
  if (hints && !hints->empty()) hints->insert(hints->begin() + index, hint::kNone);
  return {};
}

}  // namespace express_detail

std::expected<Record, VuzuvozuError> Express::update(std::string_view model, const core::Value& id, Record patch) {
  return update_scoped(model, id, std::move(patch), WriteScope{});
}

std::expected<Record, VuzuvozuError> Express::update_with_tenant(std::string_view model, const core::Value& id,
                                                                 Record patch, std::string_view tenant_id) {
  return update_scoped(model, id, std::move(patch), WriteScope::tenant(tenant_id));
}

// Both public update forms end here. The statement is built with a tenant predicate, narrowed to
// the caller's clearance, run, and then followed by a read of the row, whose result is what the
// caller gets.
std::expected<Record, VuzuvozuError> Express::update_scoped(std::string_view model_name, const core::Value& id,
                                                            Record patch, const WriteScope& scope, bool validate) {
  // Taken once on entry, so the predicate spliced in below uses the level the caller held when the
  // call began.
  const std::uint8_t clearance = captured_clearance();
  EX_TRY(model_ptr, admit(*state_, model_name, scope.tenant_id));
  const ModelDefinition& model = *model_ptr;
  if (validate) {
    if (auto ok = express_detail::validate(*state_, model, patch); !ok) return std::unexpected(std::move(ok.error()));
  }
  EX_TRY(key, coerce_primary_key(model, id));
  // A tenant id given for a model that is not multi-tenant is dropped here, so the predicate, the
  // cache invalidation and the read-back all work without a tenant.
  const std::optional<std::string_view> tenant =
      model.is_multi_tenant() && scope.tenant_id ? std::optional<std::string_view>(*scope.tenant_id) : std::nullopt;
  TenantPredicate predicate = update_tenant_predicate(model, model.primary_key_name(), key, tenant);
  EX_TRY(guard, check_update_tenant_consistency(model, predicate.tenant_column));
  // Must come before the SQL is built, because the patch is moved into the builder on the next
  // line.
  const ChangedFields changed = changed_fields(model, patch);
  EX_TRY(st, build_update_sql(model, &predicate.filter, core::Value(std::move(patch)), guard));
  // An update never reaches a row above the caller's clearance.
  if (auto ok = confine_write(model, st.sql, st.params, &st.bind_hints, clearance); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // confine_write finds its position by counting question marks, so translation to the dialect's
  // placeholders has to wait until the predicate is in place.
  EX_TRY(text, translate(model.dialect(), st.sql));
  if (auto ok = execute_primary(*state_, text, st.params, st.bind_hints); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Done before the read-back and before its not-found exit, so cached entries are dropped even
  // when the row cannot be read afterwards.
  invalidate_after_write(*state_, model, tenant);
  EX_TRY(record, read_record(*state_, model.name(), key, tenant, {}, false));
  // The write is tested only for failure, not for how many rows it matched, so an update for a key
  // that does not exist is noticed here.
  if (!record) {
    return std::unexpected(
        VuzuvozuError::not_found(fmt::format("record not found after update in model {}", model.name())));
  }
  core::ValueMap payload;
  payload.insert("record_id", core::Value(record_id_text(model, &key)));
  payload.insert("fields_changed", changed_fields_array(changed));
  payload.insert("classified_fields_changed_count", core::Value(static_cast<std::int64_t>(changed.classified)));
  // Reached only after the row was read back, so an update that ends in not found publishes no
  // event.
  publish_write_event(*state_, model.name(), "update", std::move(payload));
  return std::move(*record);
}

std::expected<Record, VuzuvozuError> Express::upsert(std::string_view model, Record record) {
  return upsert_scoped(model, std::move(record), WriteScope{});
}

std::expected<Record, VuzuvozuError> Express::upsert_with_tenant(std::string_view model, Record record,
                                                                 std::string_view tenant_id) {
  return upsert_scoped(model, std::move(record), WriteScope::tenant(tenant_id));
}

namespace express_detail {

// Looks up the row the upsert would collide with and refuses when its level is above clearance. It
// must run on the connection, and inside the transaction, that will do the write, or the lock it
// takes would not cover that write.
Result<void> refuse_conflict_above_clearance(sql::PooledConnection& conn, const ModelDefinition& model,
                                             const core::Value* key, std::optional<std::string_view> tenant,
                                             std::uint8_t clearance) {
  // A record with no key, or a null one, names no existing row to look up by key, so it passes.
  if (!model.is_row_classified() || !key || key->is_null()) return {};
  EX_TRY(column, checked_quote(model.row_classification_column(), model.dialect()));
  EX_TRY(table, model.quoted_table());
  EX_TRY(pk, checked_quote(model.primary_key_name(), model.dialect()));
  // The key compares as the table's unique index does, so every row the upsert could
  // meet is looked at, even where that comparison ignores case or trailing spaces.
  Statement st{fmt::format("SELECT {} FROM {} WHERE {} = ?", column, table, pk), {*key}};
  // With a tenant the lookup is narrowed to that tenant's rows.
  if (model.is_multi_tenant() && tenant) {
    EX_TRY(scoped, append_tenant_predicate(model, std::move(st), tenant));
    st = std::move(scoped);
  }
  // Locks the row until the upsert's transaction ends (SQLite holds the write lock).
  if (model.dialect() != Dialect::Sqlite) st.sql += " FOR UPDATE";
  EX_TRY(text, translate(model.dialect(), st.sql));
  EX_TRY(rows, query_on(conn, text, st.params));
  bool above = false;
  for (const auto& row : rows) {
    auto level = row.get_opt_i64(std::size_t{0});
    // With clearance 2, a row at level 2 passes and one at level 3 refuses. A level that cannot be
    // read as an integer counts as above, while a NULL level does not.
    if (!level || (*level && **level > clearance)) above = true;
  }
  if (!above) return {};
  return std::unexpected(VuzuvozuError::not_found(fmt::format(
      "upsert on model '{}' refused for primary key {}: the conflicting row lies above the caller's clearance, and "
      "an upsert may not rewrite what its caller cannot read; nothing was written",
      model.name(), record_id_text(model, key))));
}

}  // namespace express_detail

std::expected<Record, VuzuvozuError> Express::upsert_scoped(std::string_view model_name, Record record,
                                                            const WriteScope& scope, bool validate) {
  const std::uint8_t clearance = captured_clearance();
  EX_TRY(model_ptr, admit(*state_, model_name, scope.tenant_id));
  const ModelDefinition& model = *model_ptr;
  if (auto ok = require_classification(model, scope); !ok) return std::unexpected(std::move(ok.error()));
  // The scope is merged before validation, so the checks and the SQL see the record as it will be
  // written.
  merge_scope(model, record, scope);
  const std::optional<std::string_view> tenant =
      model.is_multi_tenant() && scope.tenant_id ? std::optional<std::string_view>(*scope.tenant_id) : std::nullopt;
  if (validate) {
    if (auto ok = express_detail::validate(*state_, model, record); !ok) return std::unexpected(std::move(ok.error()));
  }
  EX_TRY(guard, check_upsert_tenant_consistency(
                    model, tenant ? std::optional<std::string_view>(model.tenant_column()) : std::nullopt));
  // The record is copied, not moved, because the conflict check and written_key still need it
  // after the statement is built.
  EX_TRY(st, build_upsert_sql(model, core::Value(record), guard));
  EX_TRY(text, translate(model.dialect(), st.sql));
  // One connection serves the conflict check, the write, the key lookup and the read-back, so all
  // four see the same open transaction.
  EX_TRY(conn, acquire(*state_));
  // On a row-classified model the conflict check and the write are one transaction.
  std::optional<sql::Transaction> tx;
  if (model.is_row_classified()) {
    // On SQLite an immediate transaction takes the write lock at its start, so no other writer can
    // change the row between the check and the upsert.
    auto begun = conn.begin(sql::TxMode::Immediate);
    if (!begun) return std::unexpected(VuzuvozuError::from_driver(std::move(begun.error())));
    tx.emplace(std::move(*begun));
    if (auto ok = refuse_conflict_above_clearance(conn, model, record.get(model.primary_key_name()), tenant, clearance);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (auto ok = execute_on(conn, text, st.params, st.bind_hints); !ok) return std::unexpected(std::move(ok.error()));
  EX_TRY(key, written_key(conn, model, record));
  EX_TRY(written, read_back(conn, model, key, tenant, clearance));
  // The read-back above ran before this commit, so an error from it leaves the transaction
  // uncommitted.
  if (tx) {
    if (auto ok = tx->commit(); !ok) return std::unexpected(VuzuvozuError::from_driver(std::move(ok.error())));
  }
  // Comes after the commit: invalidating earlier would let another reader put the old row back
  // into the cache.
  invalidate_after_write(*state_, model, tenant);
  // Unlike the clearance refusal, this error follows the commit, so the upserted row stays written
  // although the caller gets not found.
  if (!written) {
    return std::unexpected(VuzuvozuError::not_found(
        fmt::format("failed to read back upserted record with pk={}{}", record_id_text(model, &key),
                    model.is_row_classified() ? kRowClassifiedReadBack : std::string_view())));
  }
  core::ValueMap payload;
  payload.insert("record_id", core::Value(record_id_text(model, written->get(model.primary_key_name()))));
  publish_write_event(*state_, model.name(), "upsert", std::move(payload));
  return mask_result(model, std::move(*written));
}

}  // namespace rudivir::dudirar_evuvozaz
