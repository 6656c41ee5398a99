/*
 * Keeps tenants in memory, keyed by ID, for coroutines that share one registry. Each registry
 * operation awaits the lock, shared for lookups and exclusive for changes, and holds the guard
 * until it returns, so results are copied or moved out while no other operation can change the
 * map. EnterpriseTenantContext and the status names do not depend on the registry.
 */
#include "enterprise/tenancy/tenant.h"

#include <unordered_map>

#include "core/async/async_rw_lock.h"

namespace rudivir::enterprise {

std::string_view tenant_status_name(TenantStatus status) noexcept {
  switch (status) {
    case TenantStatus::Active: return "active";
    case TenantStatus::Suspended: return "suspended";
    case TenantStatus::PendingDeletion: return "pending_deletion";
  }
  // Reached only for a value outside the enumerators.
  return "active";
}

// A reason passed with bypass false is dropped; bypass without a reason records "bypass enabled".
EnterpriseTenantContext::EnterpriseTenantContext(std::string tenant_id, std::optional<std::string> name, bool bypass,
                                                 std::optional<std::string> bypass_reason)
    : tenant_id_(std::move(tenant_id)), name_(std::move(name)), bypass_(bypass) {
  // The reason is kept for the audit trail exactly when isolation is bypassed.
  if (bypass_) bypass_reason_ = bypass_reason ? std::move(*bypass_reason) : std::string("bypass enabled");
}

// The map may be touched only while lock is held. Its key equals the tenant_id in the stored info.
struct TenantRegistry::State {
  core::async::AsyncRwLock lock;
  std::unordered_map<std::string, TenantInfo> tenants;
};

TenantRegistry::TenantRegistry() : state_(std::make_shared<State>()) {}

// A lock wait fails only when the operation is cancelled; the operations then report
// what they can without the lock held (nothing found, nothing changed).

boost::asio::awaitable<std::expected<void, EnterpriseError>> TenantRegistry::register_tenant(TenantInfo info) {
  auto guard = co_await state_->lock.write();
  if (!guard) co_return std::unexpected(EnterpriseError(EnterpriseError::Kind::Context, "operation cancelled"));
  // A duplicate is refused and the tenant already stored stays as it was.
  if (state_->tenants.contains(info.tenant_id)) {
    co_return std::unexpected(
        EnterpriseError(EnterpriseError::Kind::RbacPolicyInvalid, "tenant '" + info.tenant_id + "' already exists"));
  }
  // Copied rather than moved, since the stored info keeps its own tenant_id.
  std::string id = info.tenant_id;
  state_->tenants.emplace(std::move(id), std::move(info));
  co_return std::expected<void, EnterpriseError>{};
}

boost::asio::awaitable<std::optional<TenantInfo>> TenantRegistry::get(std::string tenant_id) const {
  auto guard = co_await state_->lock.read();
  if (!guard) co_return std::nullopt;
  auto it = state_->tenants.find(tenant_id);
  if (it == state_->tenants.end()) co_return std::nullopt;
  co_return it->second;
}

// False also covers an unknown tenant and a cancelled wait, so it does not tell whether the tenant
// exists.
boost::asio::awaitable<bool> TenantRegistry::is_active(std::string tenant_id) const {
  auto guard = co_await state_->lock.read();
  if (!guard) co_return false;
  auto it = state_->tenants.find(tenant_id);
  co_return it != state_->tenants.end() && it->second.status == TenantStatus::Active;
}

// The IDs come in no particular order, and an empty list can also mean a cancelled wait.
boost::asio::awaitable<std::vector<std::string>> TenantRegistry::list_all() const {
  auto guard = co_await state_->lock.read();
  std::vector<std::string> ids;
  if (!guard) co_return ids;
  ids.reserve(state_->tenants.size());
  for (const auto& [id, _] : state_->tenants) ids.push_back(id);
  co_return ids;
}

boost::asio::awaitable<std::size_t> TenantRegistry::count() const {
  auto guard = co_await state_->lock.read();
  if (!guard) co_return 0;
  co_return state_->tenants.size();
}

// Removes the entry instead of changing its status: the returned info still has the status it was
// stored with, and the ID can be registered again.
boost::asio::awaitable<std::expected<TenantInfo, EnterpriseError>> TenantRegistry::deactivate(std::string tenant_id) {
  auto guard = co_await state_->lock.write();
  if (!guard) co_return std::unexpected(EnterpriseError(EnterpriseError::Kind::Context, "operation cancelled"));
  auto it = state_->tenants.find(tenant_id);
  if (it == state_->tenants.end()) {
    co_return std::unexpected(EnterpriseError(EnterpriseError::Kind::TenantNotFound, std::move(tenant_id)));
  }
  TenantInfo out = std::move(it->second);
  state_->tenants.erase(it);
  co_return out;
}

}  // namespace rudivir::enterprise
