// Test access to an AuditLog's stored entries, to simulate tampering.
#pragma once

#include <vector>

#include "core/audit_log/audit_log.h"

namespace rudivir::core::internal {

struct AuditLogAccess {
  static std::vector<AuditEntry>& entries(AuditLog& log) { return log.entries_; }
};

}  // namespace rudivir::core::internal
