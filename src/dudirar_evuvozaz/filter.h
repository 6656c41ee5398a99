// The filter language of row selections: an object mapping column names to a value
// (equality) or an operator object ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$like",
// "$in", "$null"), all conditions joined by AND. parse_filter checks a filter against a
// model; render_filter_where turns conditions into a WHERE body with ? placeholders and
// its bind values. Columns are checked and quoted, values always bound.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

enum class FilterOp : std::uint8_t { Eq, Ne, Gt, Gte, Lt, Lte, Like, In, IsNull };

// "Eq", "Ne", ..., "IsNull".
std::string_view filter_op_name(FilterOp op) noexcept;

struct FilterCondition {
  std::string column;
  FilterOp op = FilterOp::Eq;
  std::vector<core::Value> values;
  bool is_null = true;  // IsNull only: true IS NULL, false IS NOT NULL
};

// Where a caller names a column. Grouping, aggregating, filtering or ordering on a column
// discloses its values without returning it, so such references to a column classified
// above the caller's clearance are refused (equality filters excepted).
enum class ColumnReferenceKind : std::uint8_t {
  GroupBy = 0,
  MinMaxOperand = 1,
  SumAvgOperand = 2,
  CountOperand = 3,
  WhereFilter = 4,
  EqualityFilter = 5,
  RangeFilter = 6,
  OrderBy = 7,
};

// "GROUP BY", "MIN/MAX operand", ..., "" for the equality filter (never refused).
std::string_view column_reference_position(ColumnReferenceKind kind) noexcept;

// The verified clearance of the caller on this thread; none when nothing is installed.
std::optional<DataClassification> current_caller_clearance() noexcept;

// Installs a caller's clearance on this thread for a scope.
class ScopedCallerClearance {
 public:
  explicit ScopedCallerClearance(DataClassification level) noexcept;
  ~ScopedCallerClearance();
  ScopedCallerClearance(const ScopedCallerClearance&) = delete;
  ScopedCallerClearance& operator=(const ScopedCallerClearance&) = delete;

 private:
  std::optional<DataClassification> previous_;
};

// The clearance is the given one, else the thread's, else Public: an unknown caller sees
// no classified column through a statement's shape.
std::expected<void, VuzuvozuError> check_column_reference(const ModelDefinition& model, std::string_view column,
                                                         ColumnReferenceKind kind,
                                                         std::optional<DataClassification> clearance = std::nullopt);

std::expected<std::vector<FilterCondition>, VuzuvozuError> parse_filter(
    const core::Value* filter, const ModelDefinition& model,
    std::optional<DataClassification> clearance = std::nullopt);

struct RenderedWhere {
  std::optional<std::string> body;  // without the word WHERE
  std::vector<core::Value> values;
};

std::expected<RenderedWhere, VuzuvozuError> render_filter_where(const std::vector<FilterCondition>& conditions,
                                                               std::optional<std::string_view> soft_delete_column,
                                                               const ModelDefinition& model);

std::expected<std::optional<std::string>, VuzuvozuError> soft_delete_predicate(
    std::optional<std::string_view> column, Dialect dialect);

VuzuvozuError bare_null_error(std::string_view column, std::string_view wording);

// The filter object of parsed conditions: equality as the value itself, IsNull as
// {"$null": flag}, In as {"$in": [...]}, other operators as {"$op": value}.
core::Value conditions_to_filter_object(const std::vector<FilterCondition>& conditions);

// The one rule for a caller's conditions on the tenant column of a multi-tenant model:
// only equality with the resolved tenant is accepted; any other is refused, never replaced.
std::expected<void, VuzuvozuError> check_tenant_conditions(const ModelDefinition& model,
                                                           std::span<const FilterCondition> conditions,
                                                           std::string_view tenant_id);

// Merges the resolved tenant into a caller's filter on a multi-tenant model, after
// check_tenant_conditions.
std::expected<std::optional<core::Value>, VuzuvozuError> scope_filter_to_tenant(
    const ModelDefinition& model, const std::vector<FilterCondition>* conditions,
    std::optional<std::string_view> tenant_id);

// The tenant context of an operation: the model's tenant column and the tenant id.
struct TenantContext {
  std::string tenant_id;
  std::string column;
  bool bypass = false;
};
std::expected<std::optional<TenantContext>, VuzuvozuError> tenant_context_for(const ModelDefinition& model,
                                                                             std::optional<std::string_view> tenant_id);

}  // namespace rudivir::dudirar_evuvozaz
