/*
 * Decides whether a caller may use a tool, from a table that maps each scope to the set of tools
 * it grants. Registration, revocation and replacement change the table under an exclusive lock,
 * while lookups share the lock. check_tool is the entry point for a request: it settles which
 * scopes count, verified or self-asserted, and passes them to check, which asks is_allowed and
 * logs the verdict. Log records are written after the lock is released.
 */
#include "mcp/auth/permission_manager.h"

#include <mutex>
#include <utility>

#include "core/log.h"

namespace rudivir::mcp {

namespace {

constexpr std::string_view kTarget = "rudivir_mcp::server::core";

void emit_scopes_replaced(std::size_t before, std::size_t after) {
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "permission.tool_scopes_replaced", {"previous_scope_count", before},
              {"scope_count", after});
}

// Accepts null, so the result of a lookup can be passed straight in. Elements that are not strings
// are skipped: ["a", 7, "b"] gives "a" and "b".
std::vector<std::string> texts_of(const core::Value* array) {
  std::vector<std::string> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const core::Value& v : array->array_unchecked()) {
    if (auto s = v.as_str()) out.emplace_back(*s);
  }
  return out;
}

}  // namespace

// A top-level "scopes" array wins even when it is empty. The one under "metadata" is read only
// when the first is absent or not an array.
std::vector<std::string> self_asserted_scopes(const core::Value& params) {
  const core::ValueMap* object = params.as_object();
  if (object == nullptr) return {};
  if (const core::Value* scopes = object->get("scopes"); scopes != nullptr && scopes->is_array()) {
    return texts_of(scopes);
  }
  if (const core::Value* metadata = object->get("metadata"); metadata != nullptr && metadata->is_object()) {
    return texts_of(metadata->object_unchecked().get("scopes"));
  }
  return {};
}

void PermissionManager::register_grant(std::string scope, std::string tool) {
  std::unique_lock lock(mutex_);
  grants_[std::move(scope)].insert(std::move(tool));
}

// One lock covers the whole batch, so a reader sees all of the tools or none. An empty list still
// creates the scope's entry.
void PermissionManager::register_many(std::string scope, std::span<const std::string> tools) {
  std::unique_lock lock(mutex_);
  auto& set = grants_[std::move(scope)];
  for (const std::string& t : tools) set.insert(t);
}

bool PermissionManager::revoke_tool(std::string_view tool) {
  std::size_t before = 0;
  {
    std::unique_lock lock(mutex_);
    for (auto it = grants_.begin(); it != grants_.end();) {
      if (auto found = it->second.find(tool); found != it->second.end()) {
        ++before;
        it->second.erase(found);
      }
      // Erasing returns the next iterator, so the loop must not advance again in that case.
      // Dropping emptied scopes keeps scope_count to scopes that still grant something.
      it = it->second.empty() ? grants_.erase(it) : std::next(it);
    }
  }
  if (before == 0) return false;
  emit_scopes_replaced(before, 0);
  return true;
}

// Makes the given scopes the only ones that grant the tool. With {a, b} held and {b, c} wanted,
// the tool leaves a, stays in b and joins c. Duplicates in the input collapse, and an empty list
// withdraws the tool everywhere. Returns false, with no log, when nothing differs.
bool PermissionManager::replace_tool_scopes(std::string_view tool, std::span<const std::string> scopes) {
  const std::set<std::string, std::less<>> wanted(scopes.begin(), scopes.end());
  std::size_t before = 0;
  bool changed = false;
  {
    std::unique_lock lock(mutex_);
    std::set<std::string, std::less<>> current;
    for (const auto& [scope, tools] : grants_) {
      if (tools.contains(tool)) current.insert(scope);
    }
    before = current.size();
    changed = current != wanted;
    if (changed) {
      // Walks a copy of the names, so entries can be erased from grants_ inside the loop. The
      // finds cannot miss, because the lock has been held since the names were collected.
      for (const std::string& scope : current) {
        if (wanted.contains(scope)) continue;
        auto it = grants_.find(scope);
        it->second.erase(it->second.find(tool));
        if (it->second.empty()) grants_.erase(it);
      }
      for (const std::string& scope : wanted) grants_[scope].emplace(tool);
    }
  }
  if (changed) emit_scopes_replaced(before, wanted.size());
  return changed;
}

// One granting scope is enough, and unknown scopes are passed over. A caller without scopes is
// refused before the lock is taken.
bool PermissionManager::is_allowed(std::span<const std::string> scopes, std::string_view tool) const {
  if (scopes.empty()) return false;
  std::shared_lock lock(mutex_);
  for (const std::string& scope : scopes) {
    auto it = grants_.find(scope);
    if (it != grants_.end() && it->second.contains(tool)) return true;
  }
  return false;
}

// The quiet flag silences the log and leaves the verdict unchanged. A denial carries the tool and
// the number of scopes tried, not their names.
std::expected<void, PermissionDenied> PermissionManager::check(std::span<const std::string> scopes,
                                                               std::string_view tool, bool quiet) const {
  if (is_allowed(scopes, tool)) {
    if (!quiet) {
      RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "permission.tool_allowed", {"tool", tool},
                  {"scope_count", scopes.size()});
    }
    return {};
  }
  if (!quiet) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "permission.tool_denied", {"tool", tool},
                {"scope_count", scopes.size()});
  }
  return std::unexpected(PermissionDenied{std::string(tool), scopes.size()});
}

std::vector<std::string> PermissionManager::tools_for_scope(std::string_view scope) const {
  std::shared_lock lock(mutex_);
  auto it = grants_.find(scope);
  if (it == grants_.end()) return {};
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

std::size_t PermissionManager::scope_count() const {
  std::shared_lock lock(mutex_);
  return grants_.size();
}

void PermissionManager::clear() {
  std::unique_lock lock(mutex_);
  grants_.clear();
}

// A null manager yields NotConfigured, kept apart from Allowed so that the calling code decides
// what it means.
PermissionOutcome PermissionManager::check_tool(const PermissionManager* manager, const CallerIdentity* caller,
                                                const core::Value& params, bool allow_self_asserted_caller,
                                                std::string_view tool, bool quiet) {
  using Kind = PermissionOutcome::Kind;
  if (manager == nullptr) {
    if (!quiet) RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "permission.not_configured", {"tool", tool});
    return {Kind::NotConfigured, {}};
  }
  // Declared out here because scopes is only a view: the vector must outlive the branch that fills
  // it, up to the check below.
  std::vector<std::string> asserted;
  std::span<const std::string> scopes;
  // A verified caller's scopes are final. Even when they are empty the request's own claims are
  // not consulted, so the result is Denied.
  if (caller != nullptr) {
    scopes = caller->scopes;
    if (!quiet) {
      RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "mcp.permissions.scopes_resolved", {"scope_count", scopes.size()},
                  {"source", "verified"});
    }
  } else if (!allow_self_asserted_caller) {
    if (!quiet) RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "mcp.permissions.caller_unauthenticated_denied", {"tool", tool});
    return {Kind::CallerUnauthenticated, {}};
  } else {
    asserted = self_asserted_scopes(params);
    scopes = asserted;
    if (!quiet) {
      RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "mcp.permissions.scopes_resolved", {"scope_count", scopes.size()},
                  {"source", "self_asserted"});
    }
  }
  auto checked = manager->check(scopes, tool, quiet);
  if (checked) return {Kind::Allowed, {}};
  return {Kind::Denied, std::move(checked.error())};
}

}  // namespace rudivir::mcp
