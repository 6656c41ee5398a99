/*
 * Records which user belongs to which tenant and in what role, and answers whether a resource
 * belongs to a tenant. The execute method validates the operation, then orders its branches by the
 * identifiers they need: check_isolation does without a user, list_tenants needs only the user,
 * and the rest need both user and tenant. Assignments live in a shared registry keyed by the user
 * and tenant pair, so separate instances see the same data. Resource ownership sits in a second
 * registry, which this node only reads.
 */
#include "nodes/enterprise/tenant_assignment_node.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodes/edge/edge_support.h"
#include "nodes/enterprise/enterprise_stores.h"
#include "nodes/enterprise/enterprise_support.h"

namespace rudivir::nodes::enterprise {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using PT = core::ParamType::Kind;

// The last branch of execute has no test of its own and serves get_tenant, so a name added here
// without a branch would run as that lookup.
constexpr std::array<std::string_view, 5> kOperations = {"assign", "revoke", "get_tenant", "list_tenants",
                                                         "check_isolation"};

std::vector<core::ParamDef> input_list() {
  return {
      make_param("operation", PT::String, "Operation: assign, revoke, get_tenant, list_tenants, check_isolation", true),
      make_param("user_id", PT::String, "User identifier"),
      make_param("tenant_id", PT::String, "Tenant identifier"),
      make_param("role_in_tenant", PT::String, "Role within the tenant"),
      make_param("resource_id", PT::String, "Resource identifier for isolation checks"),
  };
}

std::vector<core::ParamDef> output_list() {
  return {
      make_param("assigned", PT::Boolean, "Whether assignment succeeded"),
      make_param("tenant", PT::Object, "Tenant details"),
      make_param("user_tenants", core::ParamType::array_of(PT::Object), "List of user's tenant assignments"),
      make_param("isolation_valid", PT::Boolean, "Whether isolation check passed"),
  };
}


// The isolation_valid output carries a verdict only after check_isolation. The other operations
// pass false as a filler, which does not mean that a check failed.
ValueMap outputs(bool assigned, Value tenant, core::ValueArray user_tenants, bool isolation_valid) {
  ValueMap out;
  out.insert("assigned", Value(assigned));
  out.insert("tenant", std::move(tenant));
  out.insert("user_tenants", Value(std::move(user_tenants)));
  out.insert("isolation_valid", Value(isolation_valid));
  return out;
}

}  // namespace

core::NodeMetadata TenantAssignmentNode::metadata() {
  return enterprise_metadata(kTypeName, "Multi-tenant user and resource assignment with isolation checks",
                             input_list(), output_list(), {"enterprise", "tenant", "multi-tenancy", "isolation"});
}

// The configuration is ignored, since the node has no settings and works from its inputs and the
// registries.
std::expected<std::unique_ptr<core::Node>, NodeError> TenantAssignmentNode::create(ValueMap) {
  return std::make_unique<TenantAssignmentNode>();
}

TenantAssignmentNode::TenantAssignmentNode() : LibraryNode(input_list(), output_list()) {}

std::expected<ValueMap, NodeError> TenantAssignmentNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  auto operation_input = edge::require_string_input(inputs, "operation");
  if (!operation_input) return std::unexpected(std::move(operation_input.error()));
  const std::string_view operation = *operation_input;
  const std::optional<std::string> user_id = non_empty_string_input(inputs, "user_id");
  const std::optional<std::string> tenant_id = non_empty_string_input(inputs, "tenant_id");
  const std::optional<std::string> resource_id = non_empty_string_input(inputs, "resource_id");
  // The default of "member" matters only to assign; the lookups report the role that was stored.
  const std::string role(edge::optional_string_input(inputs, "role_in_tenant").value_or("member"));
  if (std::find(kOperations.begin(), kOperations.end(), operation) == kOperations.end()) {
    return std::unexpected(
        edge::unknown_operation(operation, "assign, revoke, get_tenant, list_tenants, or check_isolation"));
  }

  if (operation == "check_isolation") {
    if (!resource_id) return std::unexpected(NodeError::missing_input("resource_id"));
    if (!tenant_id) return std::unexpected(NodeError::missing_input("tenant_id"));
    // Starting from false means that a resource with no recorded owner fails the check, because
    // the callback that could set true then does not run. A resource owned by "t1" passes for "t1"
    // and fails for "t2".
    bool valid = false;
    resource_ownership_registry().find_shared(*resource_id, [&](const std::string&, const ResourceOwnership& owner) {
      valid = owner.tenant_id == *tenant_id;
    });
    ValueMap tenant;
    tenant.insert("resource_id", Value(*resource_id));
    tenant.insert("tenant_id", Value(*tenant_id));
    return outputs(false, Value(std::move(tenant)), {}, valid);
  }
  if (!user_id) return std::unexpected(NodeError::missing_input("user_id"));
  if (operation == "list_tenants") {
    core::ValueArray list;
    // The registry is keyed by pairs, so finding one user's tenants takes a walk over all
    // assignments, and the cost grows with the whole registry and not with that user's share.
    tenant_assignment_registry().for_each_shared([&](const std::string&, const TenantAssignment& assignment) {
      if (assignment.user_id != *user_id) return;
      ValueMap item;
      item.insert("tenant_id", Value(assignment.tenant_id));
      item.insert("role", Value(assignment.role));
      item.insert("assigned_at", Value(assignment.assigned_at));
      list.emplace_back(std::move(item));
    });
    return outputs(false, Value(), std::move(list), false);
  }
  // This check has to come after list_tenants, which must work without a tenant.
  if (!tenant_id) return std::unexpected(NodeError::missing_input("tenant_id"));
  // The three remaining operations share this key, and assign must build it from the same two
  // values as revoke and get_tenant for them to find its entry.
  const std::string key = pair_key(*user_id, *tenant_id);
  ValueMap tenant;
  tenant.insert("tenant_id", Value(*tenant_id));
  tenant.insert("user_id", Value(*user_id));

  if (operation == "assign") {
    // Assigning the same pair again replaces the entry, so the new role and time take over and the
    // old ones are lost. The tenant identifier is stored as given, without a check that such a
    // tenant exists.
    tenant_assignment_registry().insert_or_assign(key, TenantAssignment{*user_id, *tenant_id, role, enterprise_now_secs()});
    tenant.insert("role", Value(role));
    return outputs(true, Value(std::move(tenant)), {}, false);
  }
  if (operation == "revoke") {
    const bool removed = tenant_assignment_registry().erase(key);
    tenant.insert("revoked", Value(removed));
    return outputs(!removed, Value(std::move(tenant)), {}, false);
  }
  // get_tenant
  std::optional<TenantAssignment> found;
  // The assignment is copied out so that it can be read after the callback has ended.
  tenant_assignment_registry().find_shared(key, [&](const std::string&, const TenantAssignment& a) { found = a; });
  // A pair without an assignment is a normal answer and not an error: the node succeeds with
  // assigned false and an empty tenant value.
  if (!found) return outputs(false, Value(), {}, false);
  tenant.insert("role", Value(found->role));
  tenant.insert("assigned_at", Value(found->assigned_at));
  return outputs(true, Value(std::move(tenant)), {}, false);
}

}  // namespace rudivir::nodes::enterprise
