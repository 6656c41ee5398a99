// Grouped aggregates: count_by, sum_by and aggregate. Row-classified models are refused
// outright: a figure over the visible rows misdescribes the table, one over every row
// discloses rows above the caller's clearance.
#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/express/internal.h"
#include "dudirar_evuvozaz/row_decode.h"
#include "dudirar_evuvozaz/tenancy.h"

namespace rudivir::dudirar_evuvozaz {

using namespace express_detail;

namespace {

using AliasPairs = std::vector<std::pair<std::string, std::string>>;

// Gate shared by the three public methods below. It checks the reservoir gate, the model lookup,
// the row classification and then the tenant, so a row-classified model is refused before the
// tenant is looked at and before SQL is built. `operation` names the caller's method in that
// refusal.
Result<ModelPtr> admit_aggregate(const Express::State& state, std::string_view model_name, std::string_view operation,
                                 std::optional<std::string_view> tenant) {
  if (auto ok = reservoir_gate(state); !ok) return std::unexpected(std::move(ok.error()));
  EX_TRY(model, find_model(state, model_name));
  if (model->is_row_classified()) {
    return std::unexpected(VuzuvozuError::row_classified_aggregate_refused(model->name(), operation));
  }
  if (auto ok = require_tenant(*model, tenant); !ok) return std::unexpected(std::move(ok.error()));
  return model;
}

// Group columns decode by their field's type, figures by their own kind; then each member
// is masked by the column it was computed from.
Result<std::vector<Record>> run_aggregate(Express::State& state, const ModelDefinition& model, Statement st,
                                          std::optional<std::string_view> tenant,
                                          const std::vector<std::string>& group_columns, const AliasPairs& aliases) {
  // The scope resolved here is handed to `TenantScope::admits` further down, which checks it
  // against the finished statement.
  EX_TRY(scope, TenantScope::for_optional_tenant(model, tenant));
  // The predicate and its value go in as a pair. The value is put in front of the filter
  // parameters, so {10, "x"} becomes {tenant, 10, "x"}; appending it instead would bind each value
  // to the wrong placeholder. Dereferencing `tenant` relies on `admit_aggregate` having called
  // `require_tenant` for this model first.
  if (model.is_multi_tenant()) {
    EX_TRY(spliced, splice_tenant_predicate(st.sql, model));
    st.sql = std::move(spliced);
    st.params.insert(st.params.begin(), core::Value(*tenant));
  }
  EX_TRY(text, translate(model.dialect(), st.sql));
  // The check reads the translated text, the very string that is executed next, so it has to stay
  // after both the splice and `translate`. A step that altered `text` after it would go unchecked.
  if (auto ok =
          TenantScope::admits(model.name(), model.is_multi_tenant(), scope, text, ScopeProof::SqlText, model.dialect());
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  EX_TRY(rows, query_for_read(state, text, st.params));
  std::vector<Record> out;
  out.reserve(rows.size());
  const auto& columns = rows.columns();
  for (const sql::Row row : rows) {
    Record record;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // Position decides the kind: the builders must select the group columns first and in the
      // order of `group_columns`. With one group column and one figure, index 0 decodes by its
      // field's type, while index 1 has no field and takes the cell's own kind. A group name that
      // matches no field falls back the same way.
      const FieldDef* f = i < group_columns.size() ? model.field_by_name(group_columns[i]) : nullptr;
      record.insert(std::string_view(columns[i]), f ? decode_typed_cell(row[i], f->field_type) : cell_to_value(row[i]));
    }
    out.push_back(mask_row_for_caller(model, std::move(record), aliases));
  }
  return out;
}

}  // namespace

std::expected<std::vector<Record>, VuzuvozuError> Express::count_by(std::string_view model_name,
                                                                    std::string_view group_by,
                                                                    const std::vector<FilterCondition>* filters,
                                                                    std::optional<std::string_view> tenant_id) {
  EX_TRY(model, admit_aggregate(*state_, model_name, "count_by", tenant_id));
  EX_TRY(filter, filter_object(filters));
  // `filter` is optional, and the builder gets a null pointer when there is none. The pointer
  // refers to this frame's object, which lives until the SQL has been built.
  EX_TRY(st, build_count_by_sql(*model, group_by, filter ? &*filter : nullptr));
  // No alias is passed, since a row count is not computed from the values of a column.
  return run_aggregate(*state_, *model, std::move(st), tenant_id, {std::string(group_by)}, {});
}

std::expected<std::vector<Record>, VuzuvozuError> Express::sum_by(std::string_view model_name, std::string_view field,
                                                                  std::string_view group_by,
                                                                  const std::vector<FilterCondition>* filters,
                                                                  std::optional<std::string_view> tenant_id) {
  EX_TRY(model, admit_aggregate(*state_, model_name, "sum_by", tenant_id));
  EX_TRY(filter, filter_object(filters));
  EX_TRY(st, build_sum_by_sql(*model, field, group_by, filter ? &*filter : nullptr));
  // The alias ties the result member "sum" to the summed field, so masking treats the total like
  // the field itself. The name must match the one `build_sum_by_sql` gives its figure.
  return run_aggregate(*state_, *model, std::move(st), tenant_id, {std::string(group_by)},
                       {{"sum", std::string(field)}});
}

std::expected<std::vector<Record>, VuzuvozuError> Express::aggregate(std::string_view model_name,
                                                                     const std::vector<AggregateSpec>& specs,
                                                                     const std::vector<std::string>& group_by,
                                                                     const std::vector<FilterCondition>* filters,
                                                                     std::optional<std::string_view> tenant_id) {
  EX_TRY(model, admit_aggregate(*state_, model_name, "aggregate", tenant_id));
  EX_TRY(filter, filter_object(filters));
  EX_TRY(st, build_aggregate_sql(*model, specs, group_by, filter ? &*filter : nullptr));
  AliasPairs aliases;
  // `aggregate_alias` supplies the result name of each figure, and the pair points it at its
  // source column for masking. A spec over "*" reads no single column and gets no pair.
  for (const auto& spec : specs) {
    if (spec.field != "*") aliases.emplace_back(aggregate_alias(spec), spec.field);
  }
  return run_aggregate(*state_, *model, std::move(st), tenant_id, group_by, aliases);
}

}  // namespace rudivir::dudirar_evuvozaz
