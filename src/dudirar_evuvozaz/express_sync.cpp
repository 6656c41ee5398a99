/*
 * Turns each express operation into a blocking call by running it through sync_block_on_call on a
 * runtime the facade holds in a shared slot. Opening builds the runtime first and connects on it,
 * so the handle is created where it will later be used. The lambdas capture arguments by
 * reference, which holds because the caller waits until the work is done. A transaction takes its
 * own share of the slot and is emptied on its first commit or rollback; one still open when
 * destroyed is rolled back.
 */
#include "dudirar_evuvozaz/express_sync.h"

#include <fmt/format.h>

#include "core/log.h"
#include "dudirar_evuvozaz/sync_runtime.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

constexpr std::string_view kTarget = "dudirar_evuvozaz::express_sync";
}  // namespace

ZevadevaRiduverSync::ZevadevaRiduverSync(std::shared_ptr<RuntimeSlot> slot, Express express) noexcept
    : slot_(std::move(slot)), express_(std::move(express)) {}
// A moved-from facade has a null slot_, while express_ still holds a moved-from handle, so no
// operation that reaches for the runtime may be called on it; it may only be destroyed or assigned
// to.
ZevadevaRiduverSync::ZevadevaRiduverSync(ZevadevaRiduverSync&&) noexcept = default;
ZevadevaRiduverSync& ZevadevaRiduverSync::operator=(ZevadevaRiduverSync&&) noexcept = default;
ZevadevaRiduverSync::~ZevadevaRiduverSync() = default;

// Fails either because the runtime could not be built or because the connection failed; both come
// back as the same error type.
std::expected<ZevadevaRiduverSync, VuzuvozuError> ZevadevaRiduverSync::open(std::string_view database_url,
                                                                            bool auto_migrate,
                                                                            ExpressOptions options) {
  auto runtime = OwningRuntime::build();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // Held by shared_ptr so that transactions opened later can keep the runtime running after the
  // facade is gone.
  auto slot = std::make_shared<RuntimeSlot>(std::move(*runtime));
  auto express = sync_block_on_call(
      slot->runtime(), [&] { return Express::connect(database_url, auto_migrate, std::move(options)); });
  // On this exit slot is the only owner, so the new runtime is torn down with the failed attempt.
  if (!express) return std::unexpected(std::move(express.error()));
  return ZevadevaRiduverSync(std::move(slot), std::move(*express));
}

// Follows the same route as open, but the connection settings come from the config, which is moved
// into the call.
std::expected<ZevadevaRiduverSync, VuzuvozuError> ZevadevaRiduverSync::from_config(VuzuvozuConfig config,
                                                                                   bool auto_migrate,
                                                                                   ExpressOptions options) {
  auto runtime = OwningRuntime::build();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto slot = std::make_shared<RuntimeSlot>(std::move(*runtime));
  auto express = sync_block_on_call(slot->runtime(), [&] {
    return Express::from_config(std::move(config), auto_migrate, std::move(options));
  });
  if (!express) return std::unexpected(std::move(express.error()));
  return ZevadevaRiduverSync(std::move(slot), std::move(*express));
}

// Goes straight to the engine without sync_block_on_call, so the refusal that meets calls from
// inside the runtime's own work does not apply here.
std::expected<void, VuzuvozuError> ZevadevaRiduverSync::register_model(ModelDefinition model) {
  return express_->engine().register_model(std::move(model));
}

std::expected<std::vector<RawRow>, VuzuvozuError> ZevadevaRiduverSync::execute_raw_blocking(
    std::string_view sql, std::span<const core::Value> params) {
  // The engine takes an owned vector, so the caller's span is copied.
  return express_->engine().execute_raw_blocking(sql, std::vector<core::Value>(params.begin(), params.end()));
}

std::expected<Record, VuzuvozuError> ZevadevaRiduverSync::create(std::string_view model, Record data) {
  return sync_block_on_call(slot_->runtime(), [&] { return express_->create(model, std::move(data)); });
}

std::expected<std::optional<Record>, VuzuvozuError> ZevadevaRiduverSync::read(std::string_view model, core::Value id,
                                                                              std::optional<std::string_view> tenant_id,
                                                                              bool include_deleted) {
  return sync_block_on_call(slot_->runtime(), [&] {
    // No tenant selects the plain read, not a tenant read with an empty id; the two are different
    // calls on the handle.
    return tenant_id ? express_->read_with_tenant(model, id, *tenant_id, include_deleted)
                     : express_->read(model, id, include_deleted);
  });
}

std::expected<std::optional<Record>, VuzuvozuError> ZevadevaRiduverSync::read_required_fields(
    std::string_view model, core::Value id, std::span<const std::string> required,
    std::optional<std::string_view> tenant_id, bool include_deleted) {
  return sync_block_on_call(slot_->runtime(), [&] {
    // Passes the optional tenant straight through, so no branch is needed as in read. The handle
    // takes the tenant before the required fields, the reverse of this method's order.
    return express_->read_required_fields(model, id, tenant_id, required, include_deleted);
  });
}

std::expected<std::vector<Record>, VuzuvozuError> ZevadevaRiduverSync::list(
    std::string_view model, const std::vector<FilterCondition>& filters, std::optional<std::string> order_by,
    std::optional<std::string> order_dir, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
    bool include_deleted) {
  ListRequest request;
  // The request only points at the caller's filters, so that vector must outlive the call. It
  // does, since the call blocks until the list is ready.
  request.filters = &filters;
  request.order_by = std::move(order_by);
  request.order_dir = std::move(order_dir);
  request.limit = limit;
  request.offset = offset;
  request.include_deleted = include_deleted;
  return sync_block_on_call(slot_->runtime(), [&] { return express_->list(model, request); });
}

std::expected<std::int64_t, VuzuvozuError> ZevadevaRiduverSync::count(std::string_view model,
                                                                      const std::vector<FilterCondition>& filters,
                                                                      std::optional<std::string_view> tenant_id,
                                                                      bool include_deleted) {
  return sync_block_on_call(slot_->runtime(), [&] {
    // The address of filters is passed even when the vector is empty, so the handle sees an empty
    // list and not a null pointer.
    return tenant_id ? express_->count_with_tenant(model, *tenant_id, &filters, include_deleted)
                     : express_->count(model, &filters, include_deleted);
  });
}

std::expected<Record, VuzuvozuError> ZevadevaRiduverSync::update(std::string_view model, core::Value id,
                                                                 Record patch) {
  // The patch is moved only when the lambda runs, so a call that is refused up front leaves it
  // unconsumed.
  return sync_block_on_call(slot_->runtime(), [&] { return express_->update(model, id, std::move(patch)); });
}

std::expected<Record, VuzuvozuError> ZevadevaRiduverSync::upsert(std::string_view model, Record record) {
  // Takes no tenant argument; the tenant form of the handle can be reached through run.
  return sync_block_on_call(slot_->runtime(), [&] { return express_->upsert(model, std::move(record)); });
}

std::expected<bool, VuzuvozuError> ZevadevaRiduverSync::delete_by_id(std::string_view model, core::Value id) {
  return sync_block_on_call(slot_->runtime(), [&] { return express_->delete_by_id(model, id); });
}

std::expected<bool, VuzuvozuError> ZevadevaRiduverSync::restore(std::string_view model, core::Value id) {
  return sync_block_on_call(slot_->runtime(), [&] { return express_->restore(model, id); });
}

std::expected<std::vector<Record>, VuzuvozuError> ZevadevaRiduverSync::bulk_create(std::string_view model,
                                                                                   std::vector<Record> items) {
  return sync_block_on_call(slot_->runtime(), [&] { return express_->bulk_create(model, std::move(items)); });
}

std::expected<std::vector<Record>, VuzuvozuError> ZevadevaRiduverSync::count_by(
    std::string_view model, std::string_view group_by, const std::vector<FilterCondition>& filters) {
  return sync_block_on_call(slot_->runtime(), [&] { return express_->count_by(model, group_by, &filters); });
}

std::expected<std::vector<Record>, VuzuvozuError> ZevadevaRiduverSync::sum_by(
    std::string_view model, std::string_view field, std::string_view group_by,
    const std::vector<FilterCondition>& filters) {
  return sync_block_on_call(slot_->runtime(), [&] { return express_->sum_by(model, field, group_by, &filters); });
}

std::expected<std::vector<Record>, VuzuvozuError> ZevadevaRiduverSync::aggregate(
    std::string_view model, const std::vector<AggregateSpec>& specs, const std::vector<std::string>& group_by,
    const std::vector<FilterCondition>& filters) {
  return sync_block_on_call(slot_->runtime(), [&] { return express_->aggregate(model, specs, group_by, &filters); });
}

std::expected<void, VuzuvozuError> ZevadevaRiduverSync::create_tables() {
  return sync_block_on_call(slot_->runtime(), [&] { return express_->create_tables(); });
}

// Success here means only that work was run. It returns nothing, so errors from express calls
// inside it are not seen here and must be stored by work itself, for example in a captured
// variable.
std::expected<void, VuzuvozuError> ZevadevaRiduverSync::run(const std::function<void(Express&)>& work) {
  return sync_block_on_call(slot_->runtime(), [&]() -> std::expected<void, VuzuvozuError> {
    work(*express_);
    return {};
  });
}

void ZevadevaRiduverSync::close() {
  // The lambda always reports success, so an error in done can come only from sync_block_on_call
  // and means that close has not run yet.
  auto done = sync_block_on_call(slot_->runtime(), [&]() -> std::expected<void, VuzuvozuError> {
    express_->close();
    return {};
  });
  // Refused only from inside the facade's own runtime: close there directly.
  if (!done) express_->close();
}

std::expected<VuzuvozuTransactionSync, VuzuvozuError> ZevadevaRiduverSync::transaction(TransactionOptions options) {
  auto tx = sync_block_on_call(slot_->runtime(), [&] { return express_->transaction(options); });
  if (!tx) return std::unexpected(std::move(tx.error()));
  // slot_ is copied, not moved: the facade stays usable and the transaction holds its own share of
  // the runtime.
  return VuzuvozuTransactionSync(slot_, std::move(*tx));
}

VuzuvozuTransactionSync::VuzuvozuTransactionSync(std::shared_ptr<RuntimeSlot> slot, VuzuvozuTransaction tx) noexcept
    : slot_(std::move(slot)), tx_(std::move(tx)) {}
// The slot is copied, so the source keeps a valid runtime share although it no longer has a
// transaction.
VuzuvozuTransactionSync::VuzuvozuTransactionSync(VuzuvozuTransactionSync&& other) noexcept
    : slot_(other.slot_) {
  // The source is left empty, so its release rolls nothing back.
  if (other.tx_) {
    tx_.emplace(std::move(*other.tx_));
    // Moving out of an optional leaves it engaged. Without this reset the source would report
    // itself as unfinished and its destructor would try to roll back a moved-from transaction.
    other.tx_.reset();
  }
}

VuzuvozuTransactionSync::~VuzuvozuTransactionSync() {
  // Covers a transaction that was committed, rolled back or moved away.
  if (!tx_) return;
  // Uses the same path as an explicit rollback. A destructor has no way to return the error, so it
  // is logged.
  auto rolled_back = finish(false);
  if (!rolled_back) {
    // The transaction was given up all the same: its connection is rolled back or discarded,
    // never lent again with the transaction open.
    RUDIVIR_LOG(core::LogLevel::Error, kTarget,
                fmt::format("VuzuvozuTransactionSync drop rollback failed (owned runtime): {}",
                            rolled_back.error().display()));
  }
}

// A failing statement leaves tx_ in place, so the transaction must still be ended by commit,
// rollback or destruction.
std::expected<std::uint64_t, VuzuvozuError> VuzuvozuTransactionSync::execute_raw(std::string_view sql) {
  if (!tx_) return std::unexpected(VuzuvozuError::transaction_finished());
  return sync_block_on_call(slot_->runtime(), [&] { return tx_->execute_raw(sql); });
}

std::expected<std::vector<RawRow>, VuzuvozuError> VuzuvozuTransactionSync::execute_raw_params(
    std::string_view sql, std::span<const core::Value> params) {
  if (!tx_) return std::unexpected(VuzuvozuError::transaction_finished());
  return sync_block_on_call(slot_->runtime(), [&] { return tx_->execute_raw_params(sql, params); });
}

std::expected<void, VuzuvozuError> VuzuvozuTransactionSync::commit() { return finish(true); }
std::expected<void, VuzuvozuError> VuzuvozuTransactionSync::rollback() { return finish(false); }

// Shared by commit, rollback and the destructor, so the rule that a transaction ends only once is
// kept in one place.
std::expected<void, VuzuvozuError> VuzuvozuTransactionSync::finish(bool commit) {
  if (!tx_) return std::unexpected(VuzuvozuError::transaction_finished());
  // Taken out before the database is asked, so even when a commit fails, tx_ is empty. A second
  // commit or rollback then gets transaction_finished, and the destructor has nothing left to do.
  VuzuvozuTransaction tx = std::move(*tx_);
  tx_.reset();
  // Released at the end of this scope whatever the outcome; one that did not finish rolls
  // itself back on release.
  return sync_block_on_call(slot_->runtime(), [&] { return commit ? tx.commit() : tx.rollback(); });
}

}  // namespace rudivir::dudirar_evuvozaz
