// The blocking twins of the express handle and of its transactions, for scripts and
// synchronous callers that manage no runtime. Each facade owns a single-threaded runtime
// (shared with every transaction opened through it, so those outlive the facade) and drives
// every operation on it through sync_block_on: in place on a plain thread, on one scoped
// thread carrying the caller's clearance from inside another runtime, and refused at once
// from inside its own runtime's work. Values and errors come back unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dudirar_evuvozaz/express/express.h"
#include "dudirar_evuvozaz/transaction.h"

namespace rudivir::dudirar_evuvozaz {

class RuntimeSlot;
class VuzuvozuTransactionSync;

class ZevadevaRiduverSync {
 public:
  static std::expected<ZevadevaRiduverSync, VuzuvozuError> open(std::string_view database_url,
                                                                bool auto_migrate = true,
                                                                ExpressOptions options = {});
  static std::expected<ZevadevaRiduverSync, VuzuvozuError> from_config(VuzuvozuConfig config,
                                                                       bool auto_migrate = false,
                                                                       ExpressOptions options = {});
  ZevadevaRiduverSync(ZevadevaRiduverSync&&) noexcept;
  ZevadevaRiduverSync& operator=(ZevadevaRiduverSync&&) noexcept;
  ~ZevadevaRiduverSync();

  Express& express() noexcept { return *express_; }

  // Registration and setup statements need no runtime.
  std::expected<void, VuzuvozuError> register_model(ModelDefinition model);
  std::expected<std::vector<RawRow>, VuzuvozuError> execute_raw_blocking(std::string_view sql,
                                                                         std::span<const core::Value> params = {});

  std::expected<Record, VuzuvozuError> create(std::string_view model, Record data);
  std::expected<std::optional<Record>, VuzuvozuError> read(std::string_view model, core::Value id,
                                                           std::optional<std::string_view> tenant_id = {},
                                                           bool include_deleted = false);
  std::expected<std::optional<Record>, VuzuvozuError> read_required_fields(
      std::string_view model, core::Value id, std::span<const std::string> required,
      std::optional<std::string_view> tenant_id = {}, bool include_deleted = false);
  std::expected<std::vector<Record>, VuzuvozuError> list(std::string_view model,
                                                         const std::vector<FilterCondition>& filters = {},
                                                         std::optional<std::string> order_by = {},
                                                         std::optional<std::string> order_dir = {},
                                                         std::optional<std::int64_t> limit = {},
                                                         std::optional<std::int64_t> offset = {},
                                                         bool include_deleted = false);
  std::expected<std::int64_t, VuzuvozuError> count(std::string_view model,
                                                   const std::vector<FilterCondition>& filters = {},
                                                   std::optional<std::string_view> tenant_id = {},
                                                   bool include_deleted = false);
  std::expected<Record, VuzuvozuError> update(std::string_view model, core::Value id, Record patch);
  std::expected<Record, VuzuvozuError> upsert(std::string_view model, Record record);
  std::expected<bool, VuzuvozuError> delete_by_id(std::string_view model, core::Value id);
  std::expected<bool, VuzuvozuError> restore(std::string_view model, core::Value id);
  std::expected<std::vector<Record>, VuzuvozuError> bulk_create(std::string_view model, std::vector<Record> items);
  std::expected<std::vector<Record>, VuzuvozuError> count_by(std::string_view model, std::string_view group_by,
                                                             const std::vector<FilterCondition>& filters = {});
  std::expected<std::vector<Record>, VuzuvozuError> sum_by(std::string_view model, std::string_view field,
                                                           std::string_view group_by,
                                                           const std::vector<FilterCondition>& filters = {});
  std::expected<std::vector<Record>, VuzuvozuError> aggregate(std::string_view model,
                                                              const std::vector<AggregateSpec>& specs,
                                                              const std::vector<std::string>& group_by,
                                                              const std::vector<FilterCondition>& filters = {});
  std::expected<void, VuzuvozuError> create_tables();
  // Runs `work` on the handle the way every operation above runs, for the express operations
  // this facade does not name (scoped and tenant forms, bulk writes). Fails only when the
  // runtime cannot be reached: called from inside the facade's own work, or no scoped thread.
  std::expected<void, VuzuvozuError> run(const std::function<void(Express&)>& work);
  // Closes the handle's pools; later operations fail as the closed pool fails.
  void close();
  std::expected<VuzuvozuTransactionSync, VuzuvozuError> transaction(TransactionOptions options = {});

 private:
  ZevadevaRiduverSync(std::shared_ptr<RuntimeSlot> slot, Express express) noexcept;

  // Members go in reverse order: the handle first, then the runtime share.
  std::shared_ptr<RuntimeSlot> slot_;
  std::optional<Express> express_;
};

class VuzuvozuTransactionSync {
 public:
  VuzuvozuTransactionSync(VuzuvozuTransactionSync&&) noexcept;
  VuzuvozuTransactionSync& operator=(VuzuvozuTransactionSync&&) = delete;
  // Still open: rolled back here; a failed rollback is logged, never raised.
  ~VuzuvozuTransactionSync();

  // True once commit or rollback took the transaction out (whatever the database said).
  bool is_finished() const noexcept { return !tx_.has_value(); }

  std::expected<std::uint64_t, VuzuvozuError> execute_raw(std::string_view sql);
  std::expected<std::vector<RawRow>, VuzuvozuError> execute_raw_params(std::string_view sql,
                                                                       std::span<const core::Value> params);
  // Each ends the transaction for good, even when it fails.
  std::expected<void, VuzuvozuError> commit();
  std::expected<void, VuzuvozuError> rollback();

 private:
  friend class ZevadevaRiduverSync;
  VuzuvozuTransactionSync(std::shared_ptr<RuntimeSlot> slot, VuzuvozuTransaction tx) noexcept;
  std::expected<void, VuzuvozuError> finish(bool commit);

  // Members go in reverse order: the transaction first, then the runtime share.
  std::shared_ptr<RuntimeSlot> slot_;
  std::optional<VuzuvozuTransaction> tx_;
};

}  // namespace rudivir::dudirar_evuvozaz
