// Delete (soft where the model keeps a soft-delete column) and restore by primary key.
#include "dudirar_evuvozaz/express/internal.h"

namespace rudivir::dudirar_evuvozaz {

using namespace express_detail;

namespace {

// Picks the statement builder and the event name; every other step of change_by_id is the same for
// both.
enum class Change : std::uint8_t { Delete, Restore };

// Shared path of the four public methods: admit the call, coerce the key, build the statement,
// narrow it, run it, then tell caches and listeners. The narrowing must come before translate,
// which reads the SQL text as it stands at that point.
Result<bool> change_by_id(Express::State& state, std::string_view model_name, const core::Value& id,
                          std::optional<std::string_view> tenant, Change change) {
  const std::uint8_t clearance = captured_clearance();
  EX_TRY(model_ptr, admit(state, model_name, tenant));
  const ModelDefinition& model = *model_ptr;
  EX_TRY(key, coerce_primary_key(model, id));
  Statement st;
  if (change == Change::Delete) {
    EX_TRY(del, build_delete_sql(model, key));
    st = Statement{std::move(del.sql), std::move(del.params)};
  } else {
    EX_TRY(restore, build_restore_sql(model, key));
    st = std::move(restore);
  }
  // A tenant given for a model that is not multi-tenant is dropped here, so it adds no predicate
  // and does not narrow the cache invalidation either.
  const std::optional<std::string_view> scoped_tenant = model.is_multi_tenant() ? tenant : std::nullopt;
  if (scoped_tenant) {
    EX_TRY(with_tenant, append_tenant_predicate(model, std::move(st), scoped_tenant));
    st = std::move(with_tenant);
  }
  // A caller cannot delete or restore a row it could not read.
  if (auto ok = confine_write(model, st.sql, st.params, nullptr, clearance); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  EX_TRY(text, translate(model.dialect(), st.sql));
  EX_TRY(changed, execute_primary(state, text, st.params));
  // No row matched the key together with its added conditions. This is a normal false, not an
  // error, and nothing changed, so caches stay and no event goes out.
  if (changed == 0) return false;
  invalidate_after_write(state, model, scoped_tenant);
  core::ValueMap payload;
  payload.insert("record_id", core::Value(record_id_text(model, &key)));
  publish_write_event(state, model.name(), change == Change::Delete ? "delete" : "restore", std::move(payload));
  return true;
}

}  // namespace

std::expected<bool, VuzuvozuError> Express::delete_by_id(std::string_view model, const core::Value& id) {
  return change_by_id(*state_, model, id, std::nullopt, Change::Delete);
}

// The tenant reaches admit for any model, but becomes a predicate only on a multi-tenant one.
std::expected<bool, VuzuvozuError> Express::delete_with_tenant(std::string_view model, const core::Value& id,
                                                               std::string_view tenant_id) {
  return change_by_id(*state_, model, id, tenant_id, Change::Delete);
}

std::expected<bool, VuzuvozuError> Express::restore(std::string_view model, const core::Value& id) {
  return change_by_id(*state_, model, id, std::nullopt, Change::Restore);
}

// Restoring under a tenant follows the same narrowing as deleting, with only the statement and
// event name differing.
std::expected<bool, VuzuvozuError> Express::restore_with_tenant(std::string_view model, const core::Value& id,
                                                                std::string_view tenant_id) {
  return change_by_id(*state_, model, id, tenant_id, Change::Restore);
}

}  // namespace rudivir::dudirar_evuvozaz
