// The express data-access API: create, read, list, count, aggregate, update, upsert,
// delete and restore over the registered models of one engine, singly and in bulk. Every
// operation checks the tenant and classification requirements of its model, scopes its
// statements to the tenant and to the caller's clearance, masks what it returns for that
// clearance, keeps the optional read cache honest and announces writes as domain events.
// Calls block their thread while the database works, like the engine's.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/cache/cache.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/filter.h"
#include "dudirar_evuvozaz/model.h"
#include "dudirar_evuvozaz/express/stream.h"
#include "dudirar_evuvozaz/query.h"
#include "dudirar_evuvozaz/transaction.h"

namespace rudivir::events {
class DomainEventBus;
}

namespace rudivir::dudirar_evuvozaz {

// A row as the operations return it: column name to value.
using Record = core::ValueMap;

// What a write declares: the tenant it belongs to and, for row-classified models, the
// row's level.
struct WriteScope {
  std::optional<std::string> tenant_id;
  std::optional<DataClassification> classification;

  static WriteScope tenant(std::optional<std::string_view> tenant_id) {
    WriteScope s;
    if (tenant_id) s.tenant_id = std::string(*tenant_id);
    return s;
  }
};

struct ExpressOptions {
  // The read cache; a ttl of 0 keeps entries until invalidated. Unset settings take the
  // engine configuration's (off, 60 s, 10000 entries by default).
  std::optional<bool> enable_query_cache;
  std::optional<std::uint64_t> query_cache_ttl_secs;
  std::optional<std::size_t> query_cache_max_entries;
  // Receives write events; none discards them.
  std::shared_ptr<events::DomainEventBus> event_publisher;
  // The reservoir this handle is bound to: every operation then admits only a caller whose
  // reservoir (installed on its thread) is the same. None admits every caller.
  std::optional<std::string> reservoir;
  // A gate of the caller's own, passed first instead of the reservoir check; none passes.
  std::function<std::expected<void, VuzuvozuError>()> reservoir_gate;
};

struct ListRequest {
  const std::vector<FilterCondition>* filters = nullptr;
  // The columns read, each a field of the model; empty reads every field.
  std::span<const std::string_view> columns;
  std::optional<std::string> order_by;
  std::optional<std::string> order_dir;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  bool include_deleted = false;
};

// Conditions into a filter object: IsNull ignores its values; any other operator needs a
// value and no bare null. A later condition on a column replaces an earlier one, unless
// merge_repeated, where conditions on one column combine and a repeated operator with
// another operand is refused (a bulk write never silently drops a condition).
std::expected<core::Value, VuzuvozuError> filter_conditions_to_filter(std::span<const FilterCondition> conditions,
                                                                      bool merge_repeated = false);

// The duplicate-ignoring form of an INSERT.
std::string insert_ignore_form(Dialect dialect, std::string_view insert_sql);

class Express {
 public:
  // Opens an engine as the express constructor does: one pooled connection for an
  // auto-migrated "sqlite::memory:" database, the automatic pool size otherwise.
  static std::expected<Express, VuzuvozuError> connect(std::string_view database_url, bool auto_migrate = true,
                                                       ExpressOptions options = {});
  // Opens the engine from a whole configuration (its read-cache settings fill what the
  // options leave unset).
  static std::expected<Express, VuzuvozuError> from_config(VuzuvozuConfig config, bool auto_migrate = false,
                                                           ExpressOptions options = {});
  Express(Vuzuvozu engine, ExpressOptions options = {}, bool auto_migrate = false);
  // An express handle over a framework engine's pools and services, knowing the models
  // registered there now (see Vuzuvozu::share_with_model_snapshot); never fails.
  static Express from_core(const Vuzuvozu& core, bool auto_migrate, ExpressOptions options = {});

  Vuzuvozu& engine() noexcept;
  // Set by every statement that runs on the primary pool.
  bool pool_in_use() const noexcept;
  // Whether register_model creates the tables.
  bool auto_migrate() const noexcept;
  // The reservoir gate every operation passes first.
  std::expected<void, VuzuvozuError> check_reservoir() const;
  // The read cache, when enabled.
  CacheBackend* read_cache() const noexcept;

  // Registers the model on the engine; with auto-migrate, creates the tables.
  std::expected<void, VuzuvozuError> register_model(ModelDefinition model);
  std::expected<void, VuzuvozuError> create_tables();
  std::expected<void, VuzuvozuError> create_table_for_model(const ModelDefinition& model);
  std::expected<std::shared_ptr<const ModelDefinition>, VuzuvozuError> find_model(std::string_view name) const;
  std::expected<void, VuzuvozuError> invalidate_cache_for_model(std::string_view model,
                                                                std::optional<std::string_view> tenant_id);

  // --- create ---
  std::expected<Record, VuzuvozuError> create(std::string_view model, Record data);
  std::expected<Record, VuzuvozuError> create_with_tenant(std::string_view model, Record data,
                                                          std::string_view tenant_id);
  std::expected<Record, VuzuvozuError> create_scoped(std::string_view model, Record data, bool validate,
                                                     const WriteScope& scope);
  // Returns the rows written, in input order, as the database reports them (RETURNING);
  // on a row-classified model read back by those keys under the caller's ceiling.
  std::expected<std::vector<Record>, VuzuvozuError> bulk_create(std::string_view model, std::vector<Record> items);
  std::expected<std::vector<Record>, VuzuvozuError> bulk_create_with_tenant(std::string_view model,
                                                                            std::vector<Record> items,
                                                                            std::string_view tenant_id);
  std::expected<std::vector<Record>, VuzuvozuError> bulk_create_scoped(std::string_view model,
                                                                       std::vector<Record> items,
                                                                       const WriteScope& scope);

  // --- read ---
  std::expected<std::optional<Record>, VuzuvozuError> read(std::string_view model, const core::Value& id,
                                                           bool include_deleted = false);
  std::expected<std::optional<Record>, VuzuvozuError> read_with_tenant(std::string_view model,
                                                                       const core::Value& id,
                                                                       std::string_view tenant_id,
                                                                       bool include_deleted = false);
  // Every named field must come back actual, non-null and disclosable to the caller.
  std::expected<std::optional<Record>, VuzuvozuError> read_required_fields(
      std::string_view model, const core::Value& id, std::optional<std::string_view> tenant_id,
      std::span<const std::string> required, bool include_deleted = false);

  // --- list and count ---
  std::expected<std::vector<Record>, VuzuvozuError> list(std::string_view model, const ListRequest& request = {});
  std::expected<std::vector<Record>, VuzuvozuError> list_with_tenant(std::string_view model,
                                                                     std::string_view tenant_id,
                                                                     const ListRequest& request = {});
  std::expected<std::int64_t, VuzuvozuError> count(std::string_view model,
                                                   const std::vector<FilterCondition>* filters = nullptr,
                                                   bool include_deleted = false);
  std::expected<std::int64_t, VuzuvozuError> count_with_tenant(std::string_view model, std::string_view tenant_id,
                                                               const std::vector<FilterCondition>* filters = nullptr,
                                                               bool include_deleted = false);

  // --- update and upsert ---
  std::expected<Record, VuzuvozuError> update(std::string_view model, const core::Value& id, Record patch);
  std::expected<Record, VuzuvozuError> update_with_tenant(std::string_view model, const core::Value& id,
                                                          Record patch, std::string_view tenant_id);
  std::expected<Record, VuzuvozuError> update_scoped(std::string_view model, const core::Value& id, Record patch,
                                                     const WriteScope& scope, bool validate = true);
  std::expected<Record, VuzuvozuError> upsert(std::string_view model, Record record);
  std::expected<Record, VuzuvozuError> upsert_with_tenant(std::string_view model, Record record,
                                                          std::string_view tenant_id);
  std::expected<Record, VuzuvozuError> upsert_scoped(std::string_view model, Record record,
                                                     const WriteScope& scope, bool validate = true);

  // --- bulk writes ---
  std::expected<BulkResult, VuzuvozuError> bulk_update(std::string_view model,
                                                       const std::vector<FilterCondition>* filters,
                                                       Record updates);
  std::expected<BulkResult, VuzuvozuError> bulk_update_with_tenant(std::string_view model,
                                                                   std::string_view tenant_id,
                                                                   const std::vector<FilterCondition>* filters,
                                                                   Record updates);
  std::expected<BulkResult, VuzuvozuError> bulk_delete(std::string_view model,
                                                       const std::vector<FilterCondition>& filters);
  std::expected<BulkResult, VuzuvozuError> bulk_delete_with_tenant(std::string_view model,
                                                                   std::string_view tenant_id,
                                                                   const std::vector<FilterCondition>& filters);
  std::expected<BulkResult, VuzuvozuError> bulk_upsert(std::string_view model, std::vector<Record> records,
                                                       const std::vector<std::string>* conflict_columns = nullptr);
  std::expected<BulkResult, VuzuvozuError> bulk_upsert_with_tenant(
      std::string_view model, std::vector<Record> records, std::string_view tenant_id,
      const std::vector<std::string>* conflict_columns = nullptr);
  std::expected<BulkResult, VuzuvozuError> bulk_upsert_scoped(std::string_view model, std::vector<Record> records,
                                                              const std::vector<std::string>* conflict_columns,
                                                              const WriteScope& scope);

  // --- delete and restore: true when a row changed ---
  std::expected<bool, VuzuvozuError> delete_by_id(std::string_view model, const core::Value& id);
  std::expected<bool, VuzuvozuError> delete_with_tenant(std::string_view model, const core::Value& id,
                                                        std::string_view tenant_id);
  std::expected<bool, VuzuvozuError> restore(std::string_view model, const core::Value& id);
  std::expected<bool, VuzuvozuError> restore_with_tenant(std::string_view model, const core::Value& id,
                                                         std::string_view tenant_id);

  // --- grouped aggregates ---
  std::expected<std::vector<Record>, VuzuvozuError> count_by(std::string_view model, std::string_view group_by,
                                                             const std::vector<FilterCondition>* filters = nullptr,
                                                             std::optional<std::string_view> tenant_id = {});
  std::expected<std::vector<Record>, VuzuvozuError> sum_by(std::string_view model, std::string_view field,
                                                           std::string_view group_by,
                                                           const std::vector<FilterCondition>* filters = nullptr,
                                                           std::optional<std::string_view> tenant_id = {});
  std::expected<std::vector<Record>, VuzuvozuError> aggregate(std::string_view model,
                                                              const std::vector<AggregateSpec>& specs,
                                                              const std::vector<std::string>& group_by,
                                                              const std::vector<FilterCondition>* filters = nullptr,
                                                              std::optional<std::string_view> tenant_id = {});

  // A caller's SELECT read in batches over one held connection (see RowStream); the
  // reservoir gate applies first.
  std::expected<RowStream, VuzuvozuError> stream(std::string_view sql, std::span<const core::Value> params = {},
                                                 std::uint32_t batch_size = RowStream::kDefaultBatchSize);
  std::expected<RowStream, VuzuvozuError> stream_keyset(std::string_view sql, std::string_view key_column,
                                                        std::span<const core::Value> params = {},
                                                        std::uint32_t batch_size = RowStream::kDefaultBatchSize);

  // A database transaction on one connection of the engine's main pool; the reservoir gate
  // applies first.
  std::expected<VuzuvozuTransaction, VuzuvozuError> transaction(TransactionOptions options = {});

  // Closes the engine's pools and stops its background work; later operations fail with
  // the pool's closed error. Safe to call twice.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace rudivir::dudirar_evuvozaz
