// The process-local directory of organisational authorities. A plain register never
// overwrites an entry (a second one is refused and logged as a hijack attempt); key
// rotation goes through replace with an explicit force flag, which never creates one.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/qorv_error.h"

namespace rudivir::qorv {

struct OrganizationalAuthority {
  std::string org_id;
  std::string public_key_hex;
  std::vector<std::string> capabilities;
  friend bool operator==(const OrganizationalAuthority&, const OrganizationalAuthority&) = default;
};

class AuthorityRegistry {
 public:
  std::expected<void, QorvError> register_authority(OrganizationalAuthority authority);
  std::expected<void, QorvError> replace(std::string_view org_id, OrganizationalAuthority authority,
                                         bool force_replace);
  std::expected<std::optional<OrganizationalAuthority>, QorvError> lookup(std::string_view org_id);
  std::expected<std::optional<OrganizationalAuthority>, QorvError> unregister(std::string_view org_id);
  std::expected<bool, QorvError> contains(std::string_view org_id);
  std::expected<std::size_t, QorvError> size();
  // Ascending byte order.
  std::expected<std::vector<std::string>, QorvError> list_orgs();

  // Marks the registry unusable, as a failure while holding its lock does.
  void poison() noexcept;

 private:
  // Runs `op` under the lock; a failure that unwinds out of it poisons the registry.
  template <class F>
  auto locked(F&& op) -> decltype(op());

  std::mutex lock_;
  bool poisoned_ = false;
  std::map<std::string, OrganizationalAuthority, std::less<>> entries_;
};

}  // namespace rudivir::qorv
