/*
 * Renders an EnterpriseError as user-facing text: the kind picks a fixed wording and the carried
 * text is inserted as it stands. Two kinds build their sentence from more than one text; the
 * others share one prefix helper.
 */
#include "enterprise/error.h"

namespace rudivir::enterprise {

std::string EnterpriseError::message() const {
  // Reserves the full length first, so the two appends do not reallocate.
  auto with = [this](std::string_view prefix) {
    std::string out;
    out.reserve(prefix.size() + first_.size());
    out.append(prefix).append(first_);
    return out;
  };
  switch (kind_) {
    case Kind::AccessDenied:
      return "Access denied for " + first_ + " on " + second_ + ": " + third_;
    case Kind::TenantNotFound: return with("Tenant not found: ");
    case Kind::TenantSuspended: return with("Tenant suspended: ");
    case Kind::AuditStoreError: return with("Audit store error: ");
    case Kind::DuplicateAuditEvent: return with("Duplicate audit event_id: ");
    case Kind::AuditChainInvalid: return with("Audit chain invalid: first invalid event = ");
    case Kind::RbacPolicyInvalid: return with("RBAC policy error: ");
    case Kind::RoleNotFound: return with("Role not found: ");
    case Kind::CircularRoleInheritance: return with("Circular role inheritance: ");
    case Kind::Context: return with("Context error: ");
    case Kind::InvalidPermission: return with("Invalid permission: ");
    case Kind::NoSuchPolicy: return with("Policy not found: ");
    case Kind::PolicyAlreadyExists: return with("Policy already exists: ");
    case Kind::PolicyExpression: return with("Policy expression error: ");
    case Kind::PolicyDefinition: return with("Policy definition error: ");
    // Here second_ is the version: p1 and 2.0 give "Policy version not found: policy=p1,
    // version=2.0".
    case Kind::PolicyVersionNotFound:
      return "Policy version not found: policy=" + first_ + ", version=" + second_;
    case Kind::TokenStore: return with("Token store error: ");
    case Kind::Token: return with("Token error: ");
  }
  // A kind outside the enumerators falls through to its bare text.
  return first_;
}

}  // namespace rudivir::enterprise
