// The bulk nodes. Create, update and upsert run in one transaction, rolled back whole at
// the first failure; delete is one statement. Create and upsert read their rows back by
// the keys they actually wrote, never by "the highest keys", which concurrent writers
// would make wrong.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "dudirar_evuvozaz/model_rows.h"
#include "dudirar_evuvozaz/nodes/node_run.h"
#include "dudirar_evuvozaz/observability.h"

namespace rudivir::dudirar_evuvozaz::node_run {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Err = VuzuvozuError;

// Caps the items in one INSERT of bulk_create and the keys in one IN list of read_back_keys.
// Update and upsert send a statement per item, and delete passes all its ids to a single
// statement.
constexpr std::size_t kChunk = 1000;

std::string masked(std::string_view sql) { return mask_password_literals(sql).value_or(std::string(sql)); }

// The caller owns the returned transaction and must reach commit for its writes to stay; the early
// error returns of the bulk functions rely on leaving without it.
std::expected<sql::Transaction, NodeError> begin(NodeRun& run, std::string_view context) {
  auto tx = run.engine.main_pool().begin();
  if (!tx) return std::unexpected(driver_failure(context, Err::from_driver(std::move(tx.error()))));
  return std::move(*tx);
}

std::expected<void, NodeError> commit(sql::Transaction& tx, std::string_view context) {
  auto r = tx.commit();
  if (!r) return std::unexpected(driver_failure(context, Err::from_driver(std::move(r.error()))));
  return {};
}

// The rows of the written keys, scoped to the tenant and the clearance, highest key first.
std::expected<core::ValueArray, NodeError> read_back_keys(NodeRun& run, const std::vector<Value>& keys,
                                                          std::string_view context) {
  core::ValueArray out;
  out.reserve(keys.size());
  const std::string pk(run.model->primary_key_name());
  // Walks the keys from the back, so 2500 keys are read as 1500 to 2499, then 500 to 1499, then 0
  // to 499. The database sorts only within one query; the order across chunks therefore rests on
  // later keys being the higher ones.
  for (std::size_t end = keys.size(); end > 0;) {
    const std::size_t begin = end > kChunk ? end - kChunk : 0;
    ValueMap in;
    in.insert("$in", Value(core::ValueArray(keys.begin() + static_cast<std::ptrdiff_t>(begin),
                                             keys.begin() + static_cast<std::ptrdiff_t>(end))));
    // Builds the filter {pk: {"$in": [keys of this chunk]}}, which scoped_filter then takes like a
    // caller's own filter.
    ValueMap by_keys;
    by_keys.insert(pk, Value(std::move(in)));
    const Value keys_filter(std::move(by_keys));
    auto filter = scoped_filter(run, &keys_filter);
    if (!filter) return std::unexpected(std::move(filter.error()));
    // The limit equals the number of keys asked for, so no default page size can cut the chunk
    // short. Repeated keys in the chunk simply yield fewer rows.
    auto st = build_list_sql(*run.model, *filter ? &**filter : nullptr, pk, "DESC",
                             static_cast<std::int64_t>(end - begin), 0, false);
    if (!st) return std::unexpected(framework_failure(st.error()));
    auto scoped = scoped_read(run, std::move(*st), false);
    if (!scoped) return std::unexpected(std::move(scoped.error()));
    auto bound = bind_statement(*run.model, scoped->sql, scoped->params, {});
    if (!bound) return std::unexpected(std::move(bound.error()));
    // Reads through the main pool and not the write transaction, so the callers must commit first
    // or their new rows would not be found.
    auto rows = fetch(run.engine.main_pool(), *bound, context);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const auto& row : *rows) out.push_back(output_row(run, row));
    end = begin;
  }
  return out;
}

// Gives a pointer into the inputs, or null. "records" is looked at only when "items" is absent: an
// "items" that is not an array gives null even if "records" holds one, and the caller reports it
// as missing.
const Value* items_input(const ValueMap& inputs, bool allow_records) {
  const Value* items = inputs.get("items");
  if (!items && allow_records) items = inputs.get("records");
  return items && items->is_array() ? items : nullptr;
}

// Inserts the items in chunks inside one transaction, collects the key each INSERT returns,
// commits, then reads the rows back by those keys. An empty array is answered before any
// transaction begins. As the read comes after the commit, its failure returns an error although
// the rows are already stored.
Result bulk_create(NodeRun& run) {
  const Value* items = items_input(run.inputs, true);
  if (!items) return std::unexpected(NodeError::missing_input("items"));
  const core::ValueArray& all = items->array_unchecked();
  if (all.empty()) {
    ValueMap out;
    out.insert("created_count", Value(0));
    out.insert("records", Value::empty_array());
    return out;
  }
  const ModelDefinition& m = *run.model;
  // Resolved before the transaction begins, so a refused column name ends the call without
  // touching the database.
  auto pk_expr = m.select_expr(m.primary_key_name());
  if (!pk_expr) return std::unexpected(framework_failure(pk_expr.error()));
  auto tx = begin(run, "bulk create begin failed");
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::vector<Value> keys;
  keys.reserve(all.size());
  for (std::size_t start = 0; start < all.size(); start += kChunk) {
    // Sits inside the loop, after the return for an empty array, so a row-classified model refuses
    // a batch only when it has items.
    if (m.is_row_classified()) return std::unexpected(framework_failure(Err::row_classification_required(m.name())));
    // Copies the items because the tenant value is written into them and the caller's inputs must
    // stay as given. With 2500 items the chunks hold 1000, 1000 and 500.
    std::vector<Value> chunk(all.begin() + static_cast<std::ptrdiff_t>(start),
                             all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), start + kChunk)));
    for (auto& item : chunk) {
      // Items that are not objects cannot take a tenant value and go on unchanged to
      // build_bulk_insert_sql.
      if (item.is_object()) inject_tenant_value(m, item, run.tenant_id());
    }
    auto st = build_bulk_insert_sql(m, chunk);
    if (!st) return std::unexpected(framework_failure(st.error()));
    RUDIVIR_LOG(core::LogLevel::Debug, kBulkTarget, "executing bulk create chunk", {"sql", masked(st->sql)},
                {"chunk_size", chunk.size()});
    // RETURNING makes the INSERT itself report its keys, so rows added by other writers at the
    // same time cannot slip into the list.
    auto bound = bind_statement(m, st->sql + " RETURNING " + *pk_expr, st->params, st->bind_hints);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto rows = fetch(*tx, *bound, "bulk create failed");
    if (!rows) return std::unexpected(std::move(rows.error()));
    const FieldDef* pk_field = m.primary_key_field();
    for (const auto& row : *rows) {
      const Value* cell = row.get(m.primary_key_name());
      if (!cell) continue;
      // Decoded by the key's field type so that the value fits the later IN filter and its
      // binding; an integer key reported as the text "42" becomes 42.
      keys.push_back(pk_field ? decode_field_value(pk_field->field_type, *cell) : *cell);
    }
  }
  if (auto ok = commit(*tx, "bulk create commit failed"); !ok) return std::unexpected(std::move(ok.error()));
  auto records = read_back_keys(run, keys, "failed to fetch bulk created rows");
  if (!records) return std::unexpected(std::move(records.error()));
  const auto attempted = static_cast<std::int64_t>(all.size());
  // Counts the keys collected, not the items sent, so created_count matches what read_back_keys is
  // asked for.
  const auto created = static_cast<std::int64_t>(keys.size());
  (void)bulk_result_event("bulk_create", m.name(), attempted, created, attempted - created, std::nullopt);
  ValueMap out;
  out.insert("created_count", Value(created));
  out.insert("records", Value(std::move(*records)));
  return out;
}

// Runs one UPDATE per item, each with its own filter and fields, all in one transaction. A
// malformed item is found only when the loop reaches it, and returning there leaves the earlier
// updates uncommitted. An empty array commits an empty transaction and reports 0.
Result bulk_update(NodeRun& run) {
  const Value* items = items_input(run.inputs, false);
  if (!items) return std::unexpected(NodeError::missing_input("items"));
  const ModelDefinition& m = *run.model;
  auto tx = begin(run, "bulk update begin failed");
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Sums rows, not items: a filter that matches three rows adds 3, and one that matches none adds
  // 0 without being an error.
  std::int64_t updated = 0;
  for (const Value& item : items->array_unchecked()) {
    if (!item.is_object()) {
      return std::unexpected(NodeError::invalid_input("items", "array of objects with filter and fields", "non-object item"));
    }
    const ValueMap& fields_map = item.object_unchecked();
    const Value* filter = fields_map.get("filter");
    if (!filter) return std::unexpected(NodeError::invalid_input("items", "object with 'filter' key", "object without 'filter'"));
    const Value* fields = fields_map.get("fields");
    if (!fields) return std::unexpected(NodeError::invalid_input("items", "object with 'fields' key", "object without 'fields'"));
    std::optional<std::string_view> confined;
    // Names the tenant column only when the run has a tenant id. The check below receives it, and
    // the guard it returns must reach build_update_sql together with the scoped filter.
    if (run.tenant_id()) confined = m.tenant_column();
    auto guard = check_update_tenant_consistency(m, confined);
    if (!guard) return std::unexpected(framework_failure(guard.error()));
    auto scoped = scoped_filter(run, filter);
    if (!scoped) return std::unexpected(std::move(scoped.error()));
    // An empty optional from scoped_filter means there is no condition to apply, which the builder
    // is told by a null pointer.
    auto st = build_update_sql(m, *scoped ? &**scoped : nullptr, *fields, *guard);
    if (!st) return std::unexpected(framework_failure(st.error()));
    auto bound = bind_statement(m, st->sql, st->params, st->bind_hints);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto n = execute(*tx, *bound, "bulk update item failed");
    if (!n) return std::unexpected(std::move(n.error()));
    updated += static_cast<std::int64_t>(*n);
  }
  if (auto ok = commit(*tx, "bulk update commit failed"); !ok) return std::unexpected(std::move(ok.error()));
  const auto attempted = static_cast<std::int64_t>(items->array_unchecked().size());
  (void)bulk_result_event("bulk_update", m.name(), attempted, updated, attempted - updated, std::nullopt);
  ValueMap out;
  out.insert("updated_count", Value(updated));
  return out;
}

// Deletes by ids or by filter, with ids taking precedence when both are given. The tenant scope is
// applied on both paths but at different points: the filter is scoped before the SQL is built, the
// key statement after it.
Result bulk_delete(NodeRun& run) {
  const ModelDefinition& m = *run.model;
  const Value* ids = run.inputs.get("ids");
  // An "ids" that is not an array counts as absent, so the filter decides, or the call fails if
  // there is none.
  if (ids && !ids->is_array()) ids = nullptr;
  const Value* filter = run.inputs.get("filter");
  if (!ids && !filter) return std::unexpected(NodeError::missing_input("ids or filter"));
  Statement st;
  if (ids) {
    // An empty id list deletes nothing, even when a filter is also present. Falling through to the
    // filter here would remove rows the caller did not list.
    if (ids->array_unchecked().empty()) {
      ValueMap out;
      out.insert("deleted_count", Value(0));
      return out;
    }
    auto built = build_bulk_delete_sql(m, ids->array_unchecked());
    if (!built) return std::unexpected(framework_failure(built.error()));
    auto scoped = scoped_by_key(run, std::move(*built));
    if (!scoped) return std::unexpected(std::move(scoped.error()));
    st = std::move(*scoped);
  } else {
    auto scoped = scoped_filter(run, filter);
    if (!scoped) return std::unexpected(std::move(scoped.error()));
    auto built = build_delete_by_filter_sql(m, *scoped ? &**scoped : nullptr);
    if (!built) return std::unexpected(framework_failure(built.error()));
    st = std::move(*built);
  }
  RUDIVIR_LOG(core::LogLevel::Debug, kBulkTarget, "executing bulk delete", {"sql", masked(st.sql)});
  auto bound = bind_statement(m, st.sql, st.params, {});
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto n = execute(run.engine.main_pool(), *bound, "bulk delete failed");
  if (!n) return std::unexpected(std::move(n.error()));
  // The number of rows removed also serves as the attempted count in the event, so ids that
  // matched no row do not show up there as failures.
  const auto deleted = static_cast<std::int64_t>(*n);
  (void)bulk_result_event("bulk_delete", m.name(), deleted, deleted, 0, std::nullopt);
  ValueMap out;
  out.insert("deleted_count", Value(deleted));
  return out;
}

// Handles each item in one transaction: probe whether its key is visible, write, check that the
// write landed, then count it as created or updated. Items without a key are plain inserts and
// skip both reads. The keys gathered on the way drive the read after the commit.
Result bulk_upsert(NodeRun& run) {
  const Value* items = items_input(run.inputs, false);
  if (!items) return std::unexpected(NodeError::missing_input("items"));
  const ModelDefinition& m = *run.model;
  const std::string pk(m.primary_key_name());
  auto tx = begin(run, "bulk upsert begin failed");
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::int64_t created = 0, updated = 0;
  std::vector<Value> keys;
  for (const Value& item : items->array_unchecked()) {
    if (!item.is_object()) return std::unexpected(NodeError::invalid_input("items", "array of objects", "non-object item"));
    const Value* key = item.object_unchecked().get(pk);
    // A null key is treated like a missing one, so the item takes the insert path.
    if (key && key->is_null()) key = nullptr;
    // Dereferences key, so it may run only where key is not null. It reads through the transaction
    // and thus sees earlier items of this batch: when key 7 is new and appears twice, the first
    // item counts as created and the second as updated.
    auto visible = [&](std::string_view context) -> std::expected<bool, NodeError> {
      auto st = read_back_statement(run, *key);
      if (!st) return std::unexpected(std::move(st.error()));
      auto rows = fetch(*tx, *st, context);
      if (!rows) return std::unexpected(std::move(rows.error()));
      return !rows->empty();
    };
    bool existed = false;
    if (key) {
      auto seen = visible("existence check failed");
      if (!seen) return std::unexpected(std::move(seen.error()));
      // Must be known before the write, since afterwards a new row and a changed one look the
      // same.
      existed = *seen;
    }
    if (m.is_row_classified()) return std::unexpected(framework_failure(Err::row_classification_required(m.name())));
    // The tenant value goes into this copy; item, and key which points into it, stay as the caller
    // sent them.
    Value record = item;
    const auto merged = inject_tenant_value(m, record, run.tenant_id());
    // The outcome of the tenant merge decides the guard, so the merge has to come first and the
    // guard has to be passed on to build_upsert_sql.
    auto guard = check_upsert_tenant_consistency(m, merged);
    if (!guard) return std::unexpected(framework_failure(guard.error()));
    auto st = build_upsert_sql(m, record, *guard);
    if (!st) return std::unexpected(framework_failure(st.error()));
    if (!key) {
      // No key: an insert whose key this connection learns.
      auto fetched = insert_and_fetch_id(*tx, run, *st, record.object_unchecked());
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      keys.push_back(std::move(*fetched));
      ++created;
      continue;
    }
    auto bound = bind_statement(m, st->sql, st->params, st->bind_hints);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto n = execute(*tx, *bound, "bulk upsert item failed");
    if (!n) return std::unexpected(std::move(n.error()));
    // MySQL reports a guarded no-op on another tenant's row as one row found, so under a
    // tenant scope a key this tenant could not see before must be visible now.
    bool landed = *n > 0;
    // A second read is made when no row was reported, or when a tenant's key was not visible
    // before. With a count of 1 and a row already seen, or with no tenant at all, the count is
    // enough. A count of 0 still passes if the row is readable.
    if (!landed || (run.tenant_id() && !existed)) {
      auto seen = visible("upsert verification read failed");
      if (!seen) return std::unexpected(std::move(seen.error()));
      landed = *seen;
    }
    if (!landed) {
      // Under a tenant the whole batch fails here, undoing the earlier items. Without one the item
      // is only logged and skipped: it adds no key and enters neither count.
      if (run.tenant_id()) {
        return std::unexpected(NodeError::execution_failed(fmt::format(
            "bulk upsert on model '{}': the conflict guard refused the write for primary key {}. No row with that "
            "primary key is visible under this tenant's scope, so nothing was created or updated. Refusing to report "
            "success for a write that did not land.",
            m.name(), format_record_id_for_event(m, key))));
      }
      RUDIVIR_LOG(core::LogLevel::Warn, kBulkTarget,
                  "bulk upsert item affected no rows and no row with its primary key is readable; counted as neither "
                  "created nor updated",
                  {"model", m.name()}, {"record_id", format_record_id_for_event(m, key)});
      continue;
    }
    // Uses the probe made before the write, so each landed item with a key enters exactly one of
    // the two counts.
    if (existed) ++updated;
    else ++created;
    keys.push_back(*key);
  }
  if (auto ok = commit(*tx, "bulk upsert commit failed"); !ok) return std::unexpected(std::move(ok.error()));
  // The rows come back in key order, not item order, and a key written twice within one chunk
  // gives a single record. The two counts can therefore add up to more than the number of records.
  auto records = read_back_keys(run, keys, "failed to fetch bulk upserted rows");
  if (!records) return std::unexpected(std::move(records.error()));
  // Skipped items make up the difference: of 5 items with 3 created and 1 updated, the event gets
  // 5, 4 and 1.
  const auto attempted = static_cast<std::int64_t>(items->array_unchecked().size());
  (void)bulk_result_event("bulk_upsert", m.name(), attempted, created + updated, attempted - created - updated,
                          std::nullopt);
  ValueMap out;
  out.insert("created_count", Value(created));
  out.insert("updated_count", Value(updated));
  out.insert("records", Value(std::move(*records)));
  return out;
}

}  // namespace

// The only function here visible to other sources; an operation that is not one of the four bulk
// ones returns an internal error before anything is read or written.
Result run_bulk(NodeRun& run) {
  switch (run.op) {
    case NodeOperation::BulkCreate: return bulk_create(run);
    case NodeOperation::BulkUpdate: return bulk_update(run);
    case NodeOperation::BulkDelete: return bulk_delete(run);
    case NodeOperation::BulkUpsert: return bulk_upsert(run);
    default: return std::unexpected(NodeError::internal("not a bulk operation"));
  }
}

}  // namespace rudivir::dudirar_evuvozaz::node_run
