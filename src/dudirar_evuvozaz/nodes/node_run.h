// What the generated nodes share once a run was admitted: the run's state and the steps
// that prepare, bind and run a statement on a pool, a leased connection or a transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/filter.h"
#include "dudirar_evuvozaz/nodes/model_nodes.h"
#include "dudirar_evuvozaz/placeholder_translation.h"
#include "dudirar_evuvozaz/query.h"
#include "dudirar_evuvozaz/sql_cast_hints.h"
#include "sql/pool.h"

namespace rudivir::dudirar_evuvozaz::node_run {

inline constexpr std::string_view kCrudTarget = "dudirar_evuvozaz::nodes::crud";
inline constexpr std::string_view kBulkTarget = "dudirar_evuvozaz::nodes::bulk";

struct NodeRun {
  std::shared_ptr<const ModelDefinition> model;
  Vuzuvozu engine;
  NodeOperation op;
  core::ValueMap inputs;
  std::optional<TenantContext> tenant;  // effective only on a multi-tenant model
  std::uint8_t clearance = 0;

  // The tenant the statements are scoped to; none runs unscoped.
  std::optional<std::string_view> tenant_id() const {
    if (tenant && model->is_multi_tenant()) return std::string_view(tenant->tenant_id);
    return std::nullopt;
  }
  // The column rows leave out under a tenant scope.
  std::optional<std::string_view> omitted_column() const {
    if (tenant_id()) return model->tenant_column();
    return std::nullopt;
  }
};

using Result = std::expected<core::ValueMap, core::NodeError>;

std::expected<core::ValueMap, core::NodeError> run_crud(NodeRun& run);
std::expected<core::ValueMap, core::NodeError> run_bulk(NodeRun& run);

// ExecutionFailed with the framework error's display text as message and source.
core::NodeError framework_failure(const VuzuvozuError& error);
// ExecutionFailed "<context>: <log-safe driver text>", the framework error as source.
core::NodeError driver_failure(std::string_view context, const VuzuvozuError& error);

// The caller's filter with the run's tenant merged in (a condition on the tenant column
// other than equality with the tenant is refused); the filter as given without a tenant.
std::expected<std::optional<core::Value>, core::NodeError> scoped_filter(const NodeRun& run,
                                                                         const core::Value* filter);
// The by-key statement confined to the run's tenant.
std::expected<Statement, core::NodeError> scoped_by_key(const NodeRun& run, Statement statement);
// A read confined to the tenant and to the rows the captured clearance may see.
std::expected<Statement, core::NodeError> scoped_read(const NodeRun& run, Statement statement, bool by_key);

// Placeholders translated and values bound (with hints, or plain for reads).
struct Bound {
  std::string sql;
  std::vector<sql::SqlValue> args;
};
std::expected<Bound, core::NodeError> bind_statement(const ModelDefinition& model, std::string_view sql,
                                           std::span<const core::Value> values, std::span<const std::uint8_t> hints);

// Runs on anything with query/execute (a pool, a leased connection, a transaction).
template <typename Executor>
std::expected<std::vector<RawRow>, core::NodeError> fetch(Executor& on, const Bound& st, std::string_view context) {
  auto rows = on.query(st.sql, st.args);
  if (!rows) return std::unexpected(driver_failure(context, VuzuvozuError::from_driver(std::move(rows.error()))));
  return rows_to_values(*rows);
}
template <typename Executor>
std::expected<std::uint64_t, core::NodeError> execute(Executor& on, const Bound& st, std::string_view context) {
  auto n = on.execute(st.sql, st.args);
  if (!n) return std::unexpected(driver_failure(context, VuzuvozuError::from_driver(std::move(n.error()))));
  return *n;
}

// The lookup of one key (soft-deleted rows included), scoped and bound for a read-back.
std::expected<Bound, core::NodeError> read_back_statement(const NodeRun& run, const core::Value& key);
// A fetched row as the node returns it: declared fields decoded, the tenant column left out
// under a tenant scope.
core::Value output_row(const NodeRun& run, const RawRow& row);

// Runs an INSERT or upsert and learns the row's key (defined for leased connections and
// transactions).
template <typename Executor>
std::expected<core::Value, core::NodeError> insert_and_fetch_id(Executor& on, const NodeRun& run,
                                                                const WriteStatement& st, const core::ValueMap& record);

// The node inputs without the reserved workflow keys.
core::ValueMap without_reserved(core::ValueMap inputs);

}  // namespace rudivir::dudirar_evuvozaz::node_run
