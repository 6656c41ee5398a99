// List and count inside a transaction: the tenant becomes an equality condition of the
// statement's filter, rows above the caller's clearance are left out by the
// row-classification predicate, and the statement runs on the transaction's connection.
#include <fmt/format.h>

#include <limits>
#include <utility>

#include "dudirar_evuvozaz/caller_clearance.h"
#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/query.h"
#include "dudirar_evuvozaz/sql_cast_hints.h"
#include "dudirar_evuvozaz/transaction.h"

#include "dudirar_evuvozaz/express/express.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

using Err = VuzuvozuError;

// The caller's conditions and the tenant's own equality as one filter object; conditions
// on one column all hold (a repeated one with another operand is refused). A condition on
// the tenant column passes the engine's tenant rule first.
std::expected<std::optional<core::Value>, Err> scoped_filter(const ModelDefinition& model,
                                                             std::optional<std::string_view> tenant,
                                                             std::span<const FilterCondition> conditions) {
  // Works on a copy because the caller's span is read-only and the tenant equality is appended to
  // it.
  std::vector<FilterCondition> all(conditions.begin(), conditions.end());
  if (tenant && model.is_multi_tenant()) {
    // Runs on the caller's conditions alone, before the tenant equality is added, so the equality
    // pushed below is not itself put through the rule.
    if (auto ok = check_tenant_conditions(model, conditions, *tenant); !ok) return std::unexpected(ok.error());
    all.push_back(FilterCondition{std::string(model.tenant_column()), FilterOp::Eq, {core::Value(*tenant)}, true});
  }
  // No conditions and no tenant give an empty optional inside a successful result. Callers must
  // keep that apart from an error, and they turn it into a null filter pointer for the statement
  // builder.
  if (all.empty()) return std::optional<core::Value>();
  auto filter = filter_conditions_to_filter(all, true);
  if (!filter) return std::unexpected(std::move(filter.error()));
  return std::optional<core::Value>(std::move(*filter));
}

// A caller with no clearance set counts as Public. The level is read from the current caller on
// each call, and list, count and scoped_read each go through here, so the builder options and the
// predicate use the same source.
std::uint8_t caller_level() {
  return static_cast<std::uint8_t>(current_caller_clearance().value_or(DataClassification::Public));
}

}  // namespace

// Finishes a built read in two steps: the row-classification predicate is spliced in first, then
// the resulting text goes through tenant preparation together with the suffix. The suffix travels
// separately so that a locking clause is not yet in the text when the predicate is spliced in. An
// error from either step ends the read before anything runs.
std::expected<Statement, Err> VuzuvozuTransaction::scoped_read(const ModelDefinition& model, Statement st,
                                                               std::optional<std::string_view> tenant,
                                                               std::string_view suffix) {
  auto spliced = splice_row_classification_predicate(model, std::move(st), caller_level());
  if (!spliced) return std::unexpected(std::move(spliced.error()));
  auto text = prepare_tenant_scoped_sql(engine_.dialect(), model, tenant, caller_level(), spliced->sql, suffix);
  if (!text) return std::unexpected(std::move(text.error()));
  // The second step returns text only, so the parameters are those left by the splice, and text
  // and parameters must stay paired from here on.
  return Statement{std::move(*text), std::move(spliced->params)};
}

// Prepares the model, builds the select with the combined filter, adds the row predicate, fetches
// on the transaction's connection and masks each row before returning it. With for_update the
// statement ends in FOR UPDATE. Each failing step returns its error at once, so no partial list
// comes back.
std::expected<std::vector<core::ValueMap>, Err> VuzuvozuTransaction::list(
    const ModelDefinition& model, std::optional<std::string_view> order_by, std::optional<std::string_view> order_dir,
    std::optional<std::int64_t> limit, std::optional<std::int64_t> offset, bool include_deleted,
    std::optional<std::string_view> tenant_id, bool for_update, std::span<const FilterCondition> conditions) {
  auto prepared = prepare_model(model, tenant_id, false);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const ModelDefinition& m = prepared->model;
  // Refused before any SQL is built, so asking for a lock SQLite cannot take gives a clear error
  // instead of a syntax error from the database.
  if (for_update && engine_.dialect() == Dialect::Sqlite) {
    return std::unexpected(Err::row_lock_unsupported(m.name(), "FOR UPDATE", "SQLite"));
  }
  // The view borrows the string held in prepared, as m borrows its model, so prepared has to stay
  // alive and unmoved until the rows are masked.
  const auto tenant = prepared->tenant ? std::optional<std::string_view>(*prepared->tenant) : std::nullopt;
  auto filter = scoped_filter(m, tenant, conditions);
  if (!filter) return std::unexpected(std::move(filter.error()));
  // A missing limit becomes the largest 64-bit integer and a missing offset becomes 0, so the
  // builder gets a number for both. With limit absent and offset 20, for example, it receives
  // 9223372036854775807 and 20.
  auto st = build_list_sql(m, *filter ? &**filter : nullptr, order_by, order_dir,
                           limit.value_or(std::numeric_limits<std::int64_t>::max()), offset.value_or(0),
                           include_deleted, ReadOptions{DataClassification(caller_level())});
  if (!st) return std::unexpected(std::move(st.error()));
  auto scoped = scoped_read(m, std::move(*st), tenant, for_update ? " FOR UPDATE" : "");
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  auto rows = fetch_all(scoped->sql, scoped->params, m);
  if (!rows) return rows;
  // Masking comes after the fetch because it works on row values: the predicate decides which rows
  // come back, this decides what the caller sees in them. Each row is moved out and replaced by
  // its masked form.
  for (auto& row : *rows) row = mask_row_for_caller(m, std::move(row), {});
  return rows;
}

// Follows the same path as list up to scoped_read, with the same filter and clearance level, but
// has no ordering, paging, lock or masking. A change to how list scopes its rows normally has to
// be made here too, or the total and the listed rows drift apart.
std::expected<std::int64_t, Err> VuzuvozuTransaction::count(const ModelDefinition& model, bool include_deleted,
                                                            std::optional<std::string_view> tenant_id,
                                                            std::span<const FilterCondition> conditions) {
  auto prepared = prepare_model(model, tenant_id, false);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const ModelDefinition& m = prepared->model;
  const auto tenant = prepared->tenant ? std::optional<std::string_view>(*prepared->tenant) : std::nullopt;
  auto filter = scoped_filter(m, tenant, conditions);
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto st = build_count_sql(m, *filter ? &**filter : nullptr, include_deleted,
                            ReadOptions{DataClassification(caller_level())});
  if (!st) return std::unexpected(std::move(st.error()));
  auto scoped = scoped_read(m, std::move(*st), tenant, "");
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  std::vector<sql::SqlValue> args;
  bind_values(args, scoped->params, {});
  auto rows = query(scoped->sql, args);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::optional<std::int64_t> n;
  // A count of zero still arrives as a row holding 0, so n stays empty only when there is no row,
  // or when the first column is null or cannot be read as an integer. Those cases become an error
  // below instead of being passed off as 0.
  if (!rows->empty()) {
    if (auto v = rows->front().get_opt_i64(std::size_t{0}); v && *v) n = **v;
  }
  if (!n) return std::unexpected(Err::query_build(fmt::format("count on model '{}' did not return an integer", m.name())));
  return *n;
}

}  // namespace rudivir::dudirar_evuvozaz
