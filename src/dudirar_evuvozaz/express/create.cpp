// Create and bulk create.
#include <map>

#include <fmt/format.h>

#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/express/internal.h"
#include "dudirar_evuvozaz/row_decode.h"

namespace rudivir::dudirar_evuvozaz {

using namespace express_detail;

// Creates with validation and an empty scope. Validation can be switched off only by calling
// `create_scoped` directly.
std::expected<Record, VuzuvozuError> Express::create(std::string_view model, Record data) {
  return create_scoped(model, std::move(data), true, WriteScope{});
}

std::expected<Record, VuzuvozuError> Express::create_with_tenant(std::string_view model, Record data,
                                                                 std::string_view tenant_id) {
  return create_scoped(model, std::move(data), true, WriteScope::tenant(tenant_id));
}

// Inserts one record and returns the row as the database holds it, masked for the caller. Insert,
// key lookup and read-back share one connection; the event follows once the row has been read.
std::expected<Record, VuzuvozuError> Express::create_scoped(std::string_view model_name, Record data, bool validate,
                                                            const WriteScope& scope) {
  const std::uint8_t clearance = captured_clearance();
  EX_TRY(model_ptr, admit(*state_, model_name, scope.tenant_id));
  const ModelDefinition& model = *model_ptr;
  if (auto ok = require_classification(model, scope); !ok) return std::unexpected(std::move(ok.error()));
  // Merged before validation, so the scope's values are validated together with the caller's and
  // end up in the INSERT.
  merge_scope(model, data, scope);
  if (validate) {
    if (auto ok = express_detail::validate(*state_, model, data); !ok) return std::unexpected(std::move(ok.error()));
  }
  // The builder gets a copy, because `written_key` still needs `data` after the insert.
  EX_TRY(insert, build_insert_sql(model, core::Value(data)));
  EX_TRY(text, translate(model.dialect(), insert.sql));
  // The last-id query and the read-back must see this connection's insert.
  EX_TRY(conn, acquire(*state_));
  if (auto ok = execute_on(conn, text, insert.params, insert.bind_hints); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  EX_TRY(key, written_key(conn, model, data));
  // A tenant given for a model that is not multi-tenant is dropped, so the read-back does not
  // filter by it.
  const std::optional<std::string_view> tenant =
      model.is_multi_tenant() && scope.tenant_id ? std::optional<std::string_view>(*scope.tenant_id) : std::nullopt;
  EX_TRY(record, read_back(conn, model, key, tenant, clearance));
  // An empty result is not a driver error, so it is turned into one here. On a row-classified
  // model the message carries an extra note, as the caller's clearance takes part in that read.
  if (!record) {
    return std::unexpected(VuzuvozuError::not_found(
        fmt::format("failed to read back created record with pk={}{}", record_id_text(model, &key),
                    model.is_row_classified() ? kRowClassifiedReadBack : std::string_view())));
  }
  core::ValueMap payload;
  // The id comes from the row read back, so it is also right when the database assigned the key.
  // It has to be taken before the record is moved into masking.
  payload.insert("record_id", core::Value(record_id_text(model, record->get(model.primary_key_name()))));
  publish_write_event(*state_, model.name(), "create", std::move(payload));
  return mask_result(model, std::move(*record));
}

std::expected<std::vector<Record>, VuzuvozuError> Express::bulk_create(std::string_view model,
                                                                       std::vector<Record> items) {
  return bulk_create_scoped(model, std::move(items), WriteScope{});
}

std::expected<std::vector<Record>, VuzuvozuError> Express::bulk_create_with_tenant(std::string_view model,
                                                                                   std::vector<Record> items,
                                                                                   std::string_view tenant_id) {
  return bulk_create_scoped(model, std::move(items), WriteScope::tenant(tenant_id));
}

namespace {

// Keys per read-back statement: far below every server's bind limit.
constexpr std::size_t kReadBackChunk = 500;

}  // namespace

std::expected<std::vector<Record>, VuzuvozuError> Express::bulk_create_scoped(std::string_view model_name,
                                                                              std::vector<Record> items,
                                                                              const WriteScope& scope) {
  EX_TRY(model_ptr, admit(*state_, model_name, scope.tenant_id));
  const ModelDefinition& model = *model_ptr;
  if (auto ok = require_classification(model, scope); !ok) return std::unexpected(std::move(ok.error()));
  // Scope values go into every item before the first is validated, and all items are validated
  // before a statement is built, so one bad item stops the whole batch.
  for (auto& item : items) merge_scope(model, item, scope);
  for (const auto& item : items) {
    if (auto ok = express_detail::validate(*state_, model, item); !ok) return std::unexpected(std::move(ok.error()));
  }
  std::vector<core::Value> values;
  values.reserve(items.size());
  // From here on `items` holds moved-from records; later counts are therefore taken from `values`.
  for (auto& item : items) values.emplace_back(std::move(item));
  EX_TRY(insert, build_bulk_insert_rows(model, values));
  // The rows written come from the database's own report of them (RETURNING), never by
  // guessing keys (the highest keys may belong to a concurrent writer).
  EX_TRY(pk, checked_quote(model.primary_key_name(), model.dialect()));
  // A written row is what a read of it would return, except on a row-classified model,
  // where the read applies the caller's ceiling: there the rows are read back by key.
  // (Soft-delete columns are not writable, so no written row is a deleted one.)
  const bool read_back_by_key = model.is_row_classified();
  std::string returning = " RETURNING ";
  // The clause decides what the loop below may read: just the key in column 0, or the model's full
  // select list for the decoder. The two places must change together.
  if (read_back_by_key) {
    returning += pk;
  } else {
    EX_TRY(list, model.select_list_text());
    returning += list;
  }
  // Runs of rows within what one statement may carry; several runs share one
  // transaction, so a failing run leaves nothing written.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  {
    const std::size_t limit = bind_limit(model.dialect());
    std::size_t first = 0;
    std::size_t params = 0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < insert.rows(); ++i) {
      const std::size_t row_params = insert.params_of(i, i + 1);
      // `param_ends` holds running totals, so a row starts where the previous one ended. With
      // three rows of 4 parameters it is {4, 8, 12}, and row 2 starts at 8.
      const std::size_t at = i == 0 ? 0 : insert.param_ends[i - 1];
      const std::size_t row_bytes =
          bound_bytes(std::span<const core::Value>(insert.statement.params).subspan(at, row_params));
      // Closes the run before the row that would break a limit. At a limit of 10 and 4 parameters
      // per row, rows 0 and 1 make 8 and row 2 would make 12, so the run is (0, 2) and the next
      // starts at 2. Demanding `i != first` keeps a run from being empty: a row that is too large
      // by itself gets its own.
      if (i != first && (params + row_params > limit || bytes + row_bytes > kStatementBytes ||
                         i - first >= kStatementRows)) {
        runs.emplace_back(first, i);
        first = i;
        params = 0;
        bytes = 0;
      }
      params += row_params;
      bytes += row_bytes;
    }
    // The end is exclusive, and the last run is still open when the loop ends, so it is added
    // here.
    runs.emplace_back(first, insert.rows());
  }
  std::vector<core::Value> keys;
  std::vector<Record> written;
  if (read_back_by_key) keys.reserve(values.size());
  else written.reserve(values.size());
  const bool masked = model_has_classified_fields(model);
  {
    // Given back before the read-back, which takes a connection of its own.
    EX_TRY(conn, acquire(*state_));
    std::optional<sql::Transaction> tx;
    // A single run needs no transaction of its own, since one INSERT statement either writes all
    // its rows or none.
    if (runs.size() > 1) {
      auto begun = conn.begin(sql::TxMode::Immediate);
      if (!begun) return std::unexpected(VuzuvozuError::from_driver(std::move(begun.error())));
      tx.emplace(std::move(*begun));
    }
    for (const auto& [first, end] : runs) {
      BulkInsertRows::Chunk chunk = insert.chunk(first, end);
      chunk.sql += returning;
      EX_TRY(text, translate(model.dialect(), chunk.sql));
      EX_TRY(returned, query_on(conn, text, chunk.params, chunk.bind_hints));
      if (read_back_by_key) {
        // Only the key was asked for, so it is column 0. The keys are collected over all runs and
        // resolved after the commit.
        for (const sql::Row row : returned) keys.push_back(cell_to_value(row[0]));
        continue;
      }
      const RecordDecoder decode(returned, model);
      // Rows are appended run by run, each in the order the database returned them.
      for (std::size_t i = 0; i < returned.size(); ++i) written.push_back(decode(i));
    }
    if (tx) {
      if (auto ok = tx->commit(); !ok) return std::unexpected(VuzuvozuError::from_driver(std::move(ok.error())));
    }
  }
  const std::optional<std::string_view> tenant =
      model.is_multi_tenant() && scope.tenant_id ? std::optional<std::string_view>(*scope.tenant_id) : std::nullopt;
  // Placed after the commit, so a read that refills the cache finds the new rows, and before the
  // read-back below.
  invalidate_after_write(*state_, model, tenant);
  core::ValueMap payload;
  payload.insert("count", core::Value(static_cast<std::int64_t>(values.size())));
  publish_write_event(*state_, model.name(), "bulk_create", std::move(payload));

  if (!read_back_by_key) {
    // Masked now, for the clearance in force after the write, as a read would be.
    if (masked) {
      for (auto& r : written) r = mask_result(model, std::move(r));
    }
    return written;
  }
  std::vector<Record> out;
  out.reserve(keys.size());
  // Works through the keys in blocks: 1200 keys give statements of 500, 500 and 200.
  for (std::size_t at = 0; at < keys.size(); at += kReadBackChunk) {
    const std::size_t end = std::min(keys.size(), at + kReadBackChunk);
    std::vector<FilterCondition> filter{
        FilterCondition{std::string(model.primary_key_name()), FilterOp::In,
                        std::vector<core::Value>(keys.begin() + static_cast<std::ptrdiff_t>(at),
                                                 keys.begin() + static_cast<std::ptrdiff_t>(end))}};
    ListRequest request;
    // The request only points at `filter`, so the vector has to live until `list_records` has
    // returned.
    request.filters = &filter;
    EX_TRY(chunk, list_records(*state_, model.name(), tenant, request));
    const FieldDef* key_field = model.primary_key_field();
    if (key_field && effective_field_level(*key_field) > DataClassification::Public) {
      // A masked key cannot be matched: keep the database's order.
      for (auto& r : chunk) out.push_back(std::move(r));
      continue;
    }
    // Back in the order the items were given.
    std::map<std::string, Record> by_key;
    // Indexes the block by the key's display form, as the rows may come back in another order than
    // the keys in the IN list.
    for (auto& r : chunk) {
      const core::Value* k = r.get(model.primary_key_name());
      by_key.emplace(k ? value_display_form(*k) : std::string(), std::move(r));
    }
    // Walks the keys in insert order and moves each row out. A key without a row, for instance one
    // above the caller's ceiling, is skipped silently, so the result can be shorter than the input
    // although every item was written.
    for (std::size_t i = at; i < end; ++i) {
      auto it = by_key.find(value_display_form(keys[i]));
      if (it != by_key.end()) out.push_back(std::move(it->second));
    }
  }
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz
