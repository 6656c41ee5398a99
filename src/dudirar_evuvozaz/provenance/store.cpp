/*
 * Carries the provenance store's reads and inserts to the engine and reads single text columns out
 * of the rows that come back. Reads and inserts both start in `registered`, which resolves the
 * model and rejects a blank tenant before any SQL is built. Reads then narrow the filter to the
 * tenant, and inserts put the tenant into the record. The column readers share two helpers, one
 * for required and one for optional text, and differ only in how their error messages are worded.
 */
#include "dudirar_evuvozaz/provenance/store.h"

#include <limits>

#include <fmt/format.h>

#include "dudirar_evuvozaz/provenance_models.h"
#include "dudirar_evuvozaz/query.h"
#include "utf8/utf8.h"

namespace rudivir::dudirar_evuvozaz::provenance {
namespace {

std::expected<std::shared_ptr<const ModelDefinition>, VuzuvozuError> registered(Vuzuvozu& engine,
                                                                                 std::string_view model,
                                                                                 std::string_view tenant) {
  auto def = engine.registered_model(model);
  // The model is looked up before the tenant is checked, so an unregistered model with a blank
  // tenant reports NotFound and not TenantRequired.
  if (!def) return std::unexpected(VuzuvozuError::not_found(fmt::format("model not registered: {}", model)));
  if (tenant_is_blank(tenant)) return std::unexpected(VuzuvozuError::tenant_required(std::string(model)));
  return def;
}

}  // namespace

bool tenant_is_blank(std::optional<std::string_view> tenant) noexcept {
  return !tenant || utf8::trim_white_space(*tenant).empty();
}

std::expected<std::vector<RawRow>, VuzuvozuError> list_tenant_rows(Vuzuvozu& engine, std::string_view model,
                                                                   std::string_view tenant,
                                                                   const std::vector<FilterCondition>& conditions) {
  auto def = registered(engine, model, tenant);
  if (!def) return std::unexpected(std::move(def.error()));
  auto filter = scope_filter_to_tenant(**def, &conditions, tenant);
  if (!filter) return std::unexpected(std::move(filter.error()));
  // There may be no filter at all, which is passed on as a null pointer. Otherwise the pointer
  // refers into `filter`, so that variable must outlive the call that builds the SQL.
  const core::Value* f = *filter ? &**filter : nullptr;
  // The largest 64-bit value is given as the limit with an offset of 0, so the listing is not cut
  // into pages.
  auto st = build_list_sql(**def, f, std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::max(), 0, false);
  if (!st) return std::unexpected(std::move(st.error()));
  return engine.fetch(*st);
}

std::expected<void, VuzuvozuError> create_tenant_row(Vuzuvozu& engine, std::string_view model, core::ValueMap fields,
                                                     std::string_view tenant) {
  auto def = registered(engine, model, tenant);
  if (!def) return std::unexpected(std::move(def.error()));
  core::Value record(std::move(fields));
  // The tenant has to be in the record before the insert is built from it, since build_insert_sql
  // gets no tenant argument.
  inject_tenant_value(**def, record, tenant);
  auto st = build_insert_sql(**def, record);
  if (!st) return std::unexpected(std::move(st.error()));
  auto ran = engine.run(*st);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

std::expected<void, VuzuvozuError> create_provenance_tables(Vuzuvozu& engine) {
  for (auto& model : provenance_model_definitions()) {
    // Skipping models the engine already knows lets a repeated call go on to the tables. The loop
    // stops at the first failure and does not undo the models handled before it.
    if (!engine.registered_model(model.name())) {
      if (auto ok = engine.register_model(model); !ok) return ok;
    }
    if (auto ok = engine.create_table(engine.bind_model(model)); !ok) return ok;
  }
  return {};
}

// Keeps a missing column apart from a stored null: the first gives `None`, the second the null's
// debug form inside `Some(...)`.
std::string found_text(const core::Value* value) { return value ? "Some(" + value->debug() + ")" : "None"; }

namespace {

std::expected<std::string, VuzuvozuError> text_or_refuse(const RawRow& row, std::string_view model,
                                                         std::string_view column, std::string_view expected) {
  const core::Value* v = row.get(column);
  // A null is not a string, so it is refused along with numbers and objects. An empty string
  // passes.
  if (!v || !v->is_string()) {
    return std::unexpected(VuzuvozuError::query_build(
        fmt::format("{}: column `{}` expected {}, got {}", model, column, expected, found_text(v))));
  }
  return std::string(*v->as_str());
}

std::expected<std::optional<std::string>, VuzuvozuError> optional_or_refuse(const RawRow& row,
                                                                            std::string_view model,
                                                                            std::string_view column, bool wrapped) {
  const core::Value* v = row.get(column);
  // Missing and null both become an absent optional, while an empty string stays a present, empty
  // value.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) {
    // `wrapped` changes the message only. The value exists at this point, so found_text gives the
    // `Some(...)` form and the other choice gives the bare debug form.
    return std::unexpected(VuzuvozuError::query_build(fmt::format("{}: column `{}` expected a string or null, got {}",
                                                                  model, column, wrapped ? found_text(v) : v->debug())));
  }
  return std::optional<std::string>(std::string(*v->as_str()));
}

}  // namespace

std::expected<std::string, VuzuvozuError> read_required_text(const RawRow& row, std::string_view model,
                                                             std::string_view column) {
  return text_or_refuse(row, model, column, "a non-null string");
}

std::expected<std::string, VuzuvozuError> read_text_column(const RawRow& row, std::string_view model,
                                                           std::string_view column) {
  return text_or_refuse(row, model, column, "a string");
}

std::expected<std::optional<std::string>, VuzuvozuError> read_optional_text(const RawRow& row, std::string_view model,
                                                                            std::string_view column) {
  return optional_or_refuse(row, model, column, false);
}

std::expected<std::optional<std::string>, VuzuvozuError> read_nullable_text_column(const RawRow& row,
                                                                                   std::string_view model,
                                                                                   std::string_view column) {
  return optional_or_refuse(row, model, column, true);
}

}  // namespace rudivir::dudirar_evuvozaz::provenance
