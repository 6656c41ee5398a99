// AuditComplianceReport: a summary of the audit log over a period [start, end)
// with the verdict of a walk over the whole chain, and its indented JSON text.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/audit_log/chain_verification.h"
#include "core/timestamp.h"

namespace rudivir::core {

struct AuditComplianceReport {
  Timestamp generated_at;
  Timestamp period_start;  // inclusive
  Timestamp period_end;    // exclusive
  std::uint64_t total_entries = 0;
  ChainVerificationResult chain_verification;
  std::map<std::string, std::uint64_t> event_summary;  // by event-type text
  std::map<std::string, std::uint64_t> actor_summary;
  std::uint64_t violation_count = 0;  // AccessDenied entries in the period
  std::uint64_t legal_holds_active = 0;

  // Two-space indented JSON, members in field order, timestamps in RFC 3339 UTC
  // ("Z", a fraction only when non-zero). Never fails: "{}" if writing does.
  std::string to_json() const;

  friend bool operator==(const AuditComplianceReport&, const AuditComplianceReport&) = default;
};

}  // namespace rudivir::core
