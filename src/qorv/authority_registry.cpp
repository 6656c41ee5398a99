/*
 * Keeps authorities in one map keyed by org_id and sends the reads and writes of that map through
 * locked(), which holds the mutex and answers with an error once the poison flag is set. An
 * exception leaving an operation sets the flag and nothing here clears it, so later calls fail
 * rather than read a map that may be half changed. Results go out as copies or moved-out values,
 * so a caller holds no reference into the map after the lock is released.
 */
#include "qorv/authority_registry.h"

#include <utility>

#include <fmt/format.h>

#include "core/log.h"

namespace rudivir::qorv {

namespace {

constexpr std::string_view kTarget = "rudivir.qorv.authority_registry";

QorvError poisoned() { return QorvError::internal("authority registry lock poisoned"); }

}  // namespace

// `op` must not call another public method of this class: lock_ is not recursive, so the inner
// call would wait on its own thread. Its result type must be a std::expected over QorvError,
// because the poisoned case returns in its place.
template <class F>
auto AuthorityRegistry::locked(F&& op) -> decltype(op()) {
  std::lock_guard guard(lock_);
  if (poisoned_) return std::unexpected(poisoned());
  try {
    return op();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

// Takes lock_ directly, so it waits for a running operation to end first.
void AuthorityRegistry::poison() noexcept {
  std::lock_guard guard(lock_);
  poisoned_ = true;
}

std::expected<void, QorvError> AuthorityRegistry::register_authority(OrganizationalAuthority authority) {
  return locked([&]() -> std::expected<void, QorvError> {
    if (entries_.contains(authority.org_id)) {
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "register() refused — entry already exists; use replace(force_replace=true) for intentional rotation",
                  {"message", "register() refused — entry already exists; use replace(force_replace=true) for intentional rotation"},
                  {"event", "register.hijack_attempt"}, {"org_id", std::string_view(authority.org_id)});
      return std::unexpected(QorvError::duplicate_authority(authority.org_id));
    }
    // The key is a copy because the same emplace moves the record that holds the id.
    std::string key = authority.org_id;
    entries_.emplace(std::move(key), std::move(authority));
    return {};
  });
}

std::expected<void, QorvError> AuthorityRegistry::replace(std::string_view org_id, OrganizationalAuthority authority,
                                                          bool force_replace) {
  // The argument checks come before the lock, so they answer the same way on a poisoned registry.
  if (!force_replace) return std::unexpected(QorvError::replace_requires_force(std::string(org_id)));
  // Only the mapped value is replaced below, so a record with another org_id would end up under a
  // key that does not name it.
  if (authority.org_id != org_id) {
    return std::unexpected(QorvError::invalid_configuration(fmt::format(
        "replace() refused — authority.org_id='{}' does not match org_id='{}' argument", authority.org_id, org_id)));
  }
  return locked([&]() -> std::expected<void, QorvError> {
    auto it = entries_.find(org_id);
    if (it == entries_.end()) return std::unexpected(QorvError::no_such_authority(std::string(org_id)));
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "authority replaced via force_replace=true",
                {"message", "authority replaced via force_replace=true"}, {"event", "replace.ok"},
                {"org_id", org_id});
    it->second = std::move(authority);
    return {};
  });
}

std::expected<std::optional<OrganizationalAuthority>, QorvError> AuthorityRegistry::lookup(std::string_view org_id) {
  return locked([&]() -> std::expected<std::optional<OrganizationalAuthority>, QorvError> {
    auto it = entries_.find(org_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  });
}

std::expected<std::optional<OrganizationalAuthority>, QorvError> AuthorityRegistry::unregister(
    std::string_view org_id) {
  return locked([&]() -> std::expected<std::optional<OrganizationalAuthority>, QorvError> {
    auto it = entries_.find(org_id);
    if (it == entries_.end()) return std::nullopt;
    // Moved out before erase destroys the node that holds it.
    OrganizationalAuthority removed = std::move(it->second);
    entries_.erase(it);
    return removed;
  });
}

std::expected<bool, QorvError> AuthorityRegistry::contains(std::string_view org_id) {
  return locked([&]() -> std::expected<bool, QorvError> { return entries_.find(org_id) != entries_.end(); });
}

std::expected<std::size_t, QorvError> AuthorityRegistry::size() {
  return locked([&]() -> std::expected<std::size_t, QorvError> { return entries_.size(); });
}

std::expected<std::vector<std::string>, QorvError> AuthorityRegistry::list_orgs() {
  return locked([&]() -> std::expected<std::vector<std::string>, QorvError> {
    std::vector<std::string> orgs;
    orgs.reserve(entries_.size());
    for (const auto& [key, _] : entries_) orgs.push_back(key);
    return orgs;
  });
}

}  // namespace rudivir::qorv
