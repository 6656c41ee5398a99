// The one error type of enterprise access control: RBAC, ABAC, the policy engine,
// tenancy, the audit logger and its stores and the token manager all report through
// it. Each kind renders one fixed message that reaches users unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rudivir::enterprise {

class EnterpriseError {
 public:
  enum class Kind : std::uint8_t {
    AccessDenied,
    TenantNotFound,
    TenantSuspended,
    AuditStoreError,
    DuplicateAuditEvent,
    AuditChainInvalid,
    RbacPolicyInvalid,
    RoleNotFound,
    CircularRoleInheritance,
    Context,
    InvalidPermission,
    NoSuchPolicy,
    PolicyAlreadyExists,
    PolicyExpression,
    PolicyDefinition,
    PolicyVersionNotFound,
    TokenStore,
    Token,
  };

  // Every kind but the two below carries one text.
  EnterpriseError(Kind kind, std::string text) : kind_(kind), first_(std::move(text)) {}

  static EnterpriseError access_denied(std::string subject, std::string resource, std::string reason) {
    EnterpriseError e(Kind::AccessDenied, std::move(subject));
    e.second_ = std::move(resource);
    e.third_ = std::move(reason);
    return e;
  }
  static EnterpriseError policy_version_not_found(std::string policy, std::string version) {
    EnterpriseError e(Kind::PolicyVersionNotFound, std::move(policy));
    e.second_ = std::move(version);
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // The carried text (for AccessDenied the subject, for PolicyVersionNotFound the policy).
  const std::string& text() const noexcept { return first_; }
  const std::string& second() const noexcept { return second_; }
  const std::string& third() const noexcept { return third_; }

  // The fixed message, for example "Policy not found: p1".
  std::string message() const;

  friend bool operator==(const EnterpriseError&, const EnterpriseError&) = default;

 private:
  Kind kind_;
  std::string first_;
  std::string second_;
  std::string third_;
};

}  // namespace rudivir::enterprise
