// Tenants of one process: the tenant record, the registry that stores, looks up and
// removes them (it does not enforce isolation), and the context naming the tenant an
// operation runs for. Registry operations are asynchronous and share one fair
// read-write lock, held only for the operation itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "enterprise/error.h"

namespace rudivir::enterprise {

enum class TenantStatus : std::uint8_t { Active, Suspended, PendingDeletion };

// "active", "suspended", "pending_deletion".
std::string_view tenant_status_name(TenantStatus status) noexcept;

struct TenantInfo {
  std::string tenant_id;
  std::string name;
  TenantStatus status = TenantStatus::Active;
  std::optional<std::string> plan;
  core::ValueMap metadata;

  static TenantInfo create(std::string id, std::string name) {
    return TenantInfo{std::move(id), std::move(name), TenantStatus::Active, std::nullopt, {}};
  }
  TenantInfo with_status(TenantStatus s) && {
    status = s;
    return std::move(*this);
  }
  TenantInfo with_plan(std::string p) && {
    plan = std::move(p);
    return std::move(*this);
  }
  TenantInfo with_metadata(std::string_view key, core::Value value) && {
    metadata.insert(key, std::move(value));
    return std::move(*this);
  }
};

class EnterpriseTenantContext {
 public:
  // A bypass without a reason gets "bypass enabled"; a reason without bypass is dropped.
  EnterpriseTenantContext(std::string tenant_id, std::optional<std::string> name = std::nullopt, bool bypass = false,
                          std::optional<std::string> bypass_reason = std::nullopt);

  const std::string& tenant_id() const noexcept { return tenant_id_; }
  const std::optional<std::string>& name() const noexcept { return name_; }
  const core::ValueMap& metadata() const noexcept { return metadata_; }
  bool is_bypass() const noexcept { return bypass_; }
  const std::optional<std::string>& bypass_reason() const noexcept { return bypass_reason_; }
  EnterpriseTenantContext with_metadata(std::string_view key, core::Value value) && {
    metadata_.insert(key, std::move(value));
    return std::move(*this);
  }

 private:
  std::string tenant_id_;
  std::optional<std::string> name_;
  core::ValueMap metadata_;
  bool bypass_ = false;
  std::optional<std::string> bypass_reason_;
};

// A shared handle: copies share one map.
class TenantRegistry {
 public:
  TenantRegistry();

  // Fails with RbacPolicyInvalid "tenant '{id}' already exists", leaving the first record.
  boost::asio::awaitable<std::expected<void, EnterpriseError>> register_tenant(TenantInfo info);
  boost::asio::awaitable<std::optional<TenantInfo>> get(std::string tenant_id) const;
  boost::asio::awaitable<bool> is_active(std::string tenant_id) const;
  boost::asio::awaitable<std::vector<std::string>> list_all() const;
  boost::asio::awaitable<std::size_t> count() const;
  // Removes the tenant and returns its record; an unknown id is TenantNotFound.
  boost::asio::awaitable<std::expected<TenantInfo, EnterpriseError>> deactivate(std::string tenant_id);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rudivir::enterprise
