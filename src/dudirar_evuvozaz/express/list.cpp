// List and count.
#include <limits>

#include <fmt/format.h>

#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/express/internal.h"
#include "dudirar_evuvozaz/row_decode.h"
#include "dudirar_evuvozaz/tenancy.h"

namespace rudivir::dudirar_evuvozaz {

using namespace express_detail;

namespace {

// The tenant predicate first among the binds, then the classification ceiling and the
// proofs over the final text.
Result<ProvenRead> scope_read(const ModelDefinition& model, Statement st, std::optional<std::string_view> tenant,
                              const std::optional<TenantScope>& scope, std::uint8_t clearance,
                              const std::vector<FilterCondition>* filters) {
  // A multi-tenant model needs a tenant by this point, since the optional is dereferenced below
  // without a check. Both callers run the tenant requirement first: list_statement through
  // require_tenant, count_records through admit.
  if (model.is_multi_tenant()) {
    // The filters must be the same conditions st was built from, because they decide whether the
    // splice treats the statement as keyed on the primary key.
    EX_TRY(spliced, splice_tenant_predicate(st.sql, model, constrains_primary_key(model, filters)));
    st.sql = std::move(spliced);
    // The spliced predicate expects the tenant as the first bind, so it goes in front and the
    // existing values move up one: {5, 10} becomes {tenant, 5, 10}. Appending it would pair the
    // values with the wrong placeholders.
    st.params.insert(st.params.begin(), core::Value(*tenant));
  }
  // Runs after the splice so that the proofs see the tenant predicate in the text that will be
  // executed.
  return prove_read(model, std::move(st), clearance, &scope);
}

}  // namespace

namespace express_detail {

Result<ProvenRead> list_statement(const ModelDefinition& model, std::optional<std::string_view> tenant,
                                  const ListRequest& request, std::uint8_t clearance) {
  // list_records does not go through admit, so this is the list path's only tenant check, and it
  // has to precede scope_read.
  if (auto ok = require_tenant(model, tenant); !ok) return std::unexpected(std::move(ok.error()));
  EX_TRY(scope, TenantScope::for_optional_tenant(model, tenant));
  EX_TRY(filter, filter_object(request.filters));
  // Without a limit the largest 64-bit integer is passed, and without an offset 0. No filter
  // object becomes a null pointer, not an empty object.
  EX_TRY(st, build_list_sql(model, filter ? &*filter : nullptr, request.order_by, request.order_dir,
                            request.limit.value_or(std::numeric_limits<std::int64_t>::max()),
                            request.offset.value_or(0), request.include_deleted, {}, request.columns));
  return scope_read(model, std::move(st), tenant, scope, clearance, request.filters);
}

Result<std::vector<Record>> list_records(Express::State& state, std::string_view model_name,
                                         std::optional<std::string_view> tenant, const ListRequest& request) {
  // Captured once, before any other work, and used for the row ceiling in the statement. Field
  // masking further down does not use this value.
  const std::uint8_t clearance = captured_clearance();
  if (auto ok = reservoir_gate(state); !ok) return std::unexpected(std::move(ok.error()));
  // Checked before the model lookup, so a negative offset is reported even when the model name is
  // unknown. An offset of 0 passes.
  if (request.offset && *request.offset < 0) {
    return std::unexpected(VuzuvozuError::query_build(fmt::format("OFFSET must be non-negative, got {}", *request.offset)));
  }
  EX_TRY(model_ptr, find_model(state, model_name));
  const ModelDefinition& model = *model_ptr;
  EX_TRY(read, list_statement(model, tenant, request, clearance));
  EX_TRY(rows, query_for_read(state, read.text, read.params));
  std::vector<Record> out;
  out.reserve(rows.size());
  // The decoder keeps a reference to rows, which must therefore outlive it.
  const RecordDecoder decode(rows, model);
  // Decided once per result, so models without classified fields skip masking for the whole loop.
  const bool masked = model_has_classified_fields(model);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The clearance is read again for every record that is masked.
    out.push_back(masked ? mask_result(model, decode(i)) : decode(i));
  }
  return out;
}

}  // namespace express_detail

std::expected<std::vector<Record>, VuzuvozuError> Express::list(std::string_view model, const ListRequest& request) {
  return list_records(*state_, model, std::nullopt, request);
}

std::expected<std::vector<Record>, VuzuvozuError> Express::list_with_tenant(std::string_view model,
                                                                            std::string_view tenant_id,
                                                                            const ListRequest& request) {
  return list_records(*state_, model, tenant_id, request);
}

namespace {

Result<std::int64_t> count_records(Express::State& state, std::string_view model_name,
                                   std::optional<std::string_view> tenant, const std::vector<FilterCondition>* filters,
                                   bool include_deleted) {
  const std::uint8_t clearance = captured_clearance();
  // Unlike list_records, the gate, the lookup and the tenant requirement come in one call here.
  EX_TRY(model_ptr, admit(state, model_name, tenant));
  const ModelDefinition& model = *model_ptr;
  EX_TRY(scope, TenantScope::for_optional_tenant(model, tenant));
  EX_TRY(filter, filter_object(filters));
  EX_TRY(st, build_count_sql(model, filter ? &*filter : nullptr, include_deleted));
  // Goes through the same scoping as a list, so the count is confined to the same tenant and
  // classification ceiling.
  EX_TRY(read, scope_read(model, std::move(st), tenant, scope, clearance, filters));
  EX_TRY(rows, query_for_read(state, read.text, read.params));
  // A count of zero still arrives as a row holding 0, so an empty result is an error and is not
  // read as zero.
  if (rows.empty()) return std::unexpected(VuzuvozuError::query_build("count query did not return an integer"));
  const core::Value n = row_column_to_value(rows.front(), "count");
  // This check is what permits the unchecked read on the next line.
  if (!n.is_integer()) return std::unexpected(VuzuvozuError::query_build("count query did not return an integer"));
  return n.integer_unchecked();
}

}  // namespace

std::expected<std::int64_t, VuzuvozuError> Express::count(std::string_view model,
                                                          const std::vector<FilterCondition>* filters,
                                                          bool include_deleted) {
  return count_records(*state_, model, std::nullopt, filters, include_deleted);
}

std::expected<std::int64_t, VuzuvozuError> Express::count_with_tenant(std::string_view model,
                                                                      std::string_view tenant_id,
                                                                      const std::vector<FilterCondition>* filters,
                                                                      bool include_deleted) {
  return count_records(*state_, model, tenant_id, filters, include_deleted);
}

}  // namespace rudivir::dudirar_evuvozaz
