// EnterpriseAuditLoggerNode: one signed audit entry per run. Every recorded field is
// framed into a canonical byte string and signed with HMAC-SHA256 under the key from the
// node's configuration, so whoever holds the key can rebuild the bytes from the entry
// and detect a change to any field. There is no built-in key: creation without one fails.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "crypto/hmac.h"
#include "nodes/enterprise/enterprise_stores.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::enterprise {

class EnterpriseAuditLoggerNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "EnterpriseAuditLoggerNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit EnterpriseAuditLoggerNode(std::string signing_key);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  // Keyed once: each entry then costs one MAC over its canonical form.
  crypto::HmacSha256Key signing_key_;
};

// The netstring-framed bytes the signature covers: a version tag, then the entry's
// fields in a fixed order (resource after actor_role, metadata after tenant_id, the scope
// as a count followed by its entries, the timestamp last).
std::string audit_canonical_form(const EnterpriseAuditEntry& entry);

// HMAC-SHA256 of the canonical form, as 64 lower-case hexadecimal digits.
std::string audit_signature(std::string_view key, const EnterpriseAuditEntry& entry);
std::string audit_signature(const crypto::HmacSha256Key& key, const EnterpriseAuditEntry& entry);

}  // namespace rudivir::nodes::enterprise
