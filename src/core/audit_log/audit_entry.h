// The records of the hash-chained audit log: event types, entries, legal holds
// and retention policies, and the canonical line whose SHA-256 is an entry's hash:
//
//   seq:prev_hash:timestamp:event_type:actor:action:resource:outcome:k1=v1;k2=v2
//
// (timestamp in RFC 3339 with "+00:00" and a fraction only when non-zero; no
// field is escaped).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/domain_event_type.h"
#include "core/duration.h"
#include "core/timestamp.h"

namespace rudivir::core {

// The audit log classifies entries by domain event type.
using AuditEventType = DomainEventType;

using AuditMetadata = std::map<std::string, std::string>;

struct AuditEntry {
  std::uint64_t sequence_number = 0;
  std::string prev_hash;  // empty for the genesis entry
  Timestamp timestamp;
  AuditEventType event_type = AuditEventType::Kind::WorkflowStarted;
  std::string actor;
  std::string action;
  std::string resource;
  std::string outcome;
  AuditMetadata metadata;
  std::string hash;  // 64 lowercase hex digits: SHA-256 of canonical_line()

  std::string canonical_line() const;
  // SHA-256 of the canonical line, recomputed from the fields.
  std::string compute_hash() const;

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// Protects the entries whose sequence numbers lie in [start_seq, end_seq].
struct LegalHold {
  std::string hold_id;
  std::string reason;
  std::uint64_t start_seq = 0;
  std::uint64_t end_seq = 0;
  Timestamp created_at;

  bool covers(std::uint64_t seq) const noexcept { return start_seq <= seq && seq <= end_seq; }
  friend bool operator==(const LegalHold&, const LegalHold&) = default;
};

enum class AuditRetentionAction : std::uint8_t { Archive, Delete };
// "archive", "delete".
std::string_view audit_retention_action_name(AuditRetentionAction action) noexcept;

// Entries of `event_type` older than `max_age` leave the log (the removed entries
// are handed back whatever the action; archiving them is the caller's).
struct AuditRetentionPolicy {
  AuditEventType event_type;
  Duration max_age;
  AuditRetentionAction action = AuditRetentionAction::Delete;

  friend bool operator==(const AuditRetentionPolicy&, const AuditRetentionPolicy&) = default;
};

}  // namespace rudivir::core
