// The per-tool permission table of the MCP server: scopes (OAuth-style scope texts,
// usually from access-token claims) map to the tools each may invoke. Fail closed: a new
// manager grants nothing, and a call passes only when one of the caller's scopes grants
// the tool. Shared by every holder; one read-write lock guards the table, and events are
// emitted after it is released. Scope values are never logged, only their count.
//
//   auto pm = std::make_shared<PermissionManager>();
//   pm->register_grant("docs:read", "search_documents");
//   pm->is_allowed({"other", "docs:read"}, "search_documents")   // true
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "mcp/error.h"
#include "mcp/server/caller.h"

namespace rudivir::mcp {

// The permission outcome of one tool call.
struct PermissionOutcome {
  enum class Kind : unsigned char { NotConfigured, Allowed, CallerUnauthenticated, Denied };
  Kind kind = Kind::NotConfigured;
  // Denied only.
  PermissionDenied denial;

  bool permits() const noexcept { return kind == Kind::NotConfigured || kind == Kind::Allowed; }
};

class PermissionManager {
 public:
  PermissionManager() = default;
  PermissionManager(const PermissionManager&) = delete;
  PermissionManager& operator=(const PermissionManager&) = delete;

  // Adds a grant; a scope accumulates tools.
  void register_grant(std::string scope, std::string tool);
  void register_many(std::string scope, std::span<const std::string> tools);
  // Removes the tool from every scope (dropping scopes left empty); false when it had no grant.
  bool revoke_tool(std::string_view tool);
  // Sets exactly the scopes that grant the tool (empty: nobody); true when that changed.
  bool replace_tool_scopes(std::string_view tool, std::span<const std::string> scopes);
  // No events; an empty list is always false.
  bool is_allowed(std::span<const std::string> scopes, std::string_view tool) const;
  // is_allowed with the events `permission.tool_allowed` / `permission.tool_denied`
  // (suppressed when quiet).
  std::expected<void, PermissionDenied> check(std::span<const std::string> scopes, std::string_view tool,
                                              bool quiet = false) const;
  // Ascending.
  std::vector<std::string> tools_for_scope(std::string_view scope) const;
  std::size_t scope_count() const;
  void clear();

  // The gate of one tools/call: no manager is not gated; a verified caller's scopes are
  // used (also when self-asserted callers are enabled); without one, the request's own
  // `params.scopes` (else `params.metadata.scopes`) only when self-asserted callers are
  // enabled, otherwise the caller is unauthenticated.
  static PermissionOutcome check_tool(const PermissionManager* manager, const CallerIdentity* caller,
                                      const core::Value& params, bool allow_self_asserted_caller,
                                      std::string_view tool, bool quiet = false);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> grants_;
};

// The texts of the `scopes` array of the params, else of `params.metadata`; non-text
// elements are skipped.
std::vector<std::string> self_asserted_scopes(const core::Value& params);

}  // namespace rudivir::mcp
