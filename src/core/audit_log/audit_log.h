// AuditLog: an append-only, tamper-evident, in-memory log of who did what to which
// resource with which outcome. Each entry carries the SHA-256 of a canonical line
// built from its fields and its predecessor's hash, so changing, reordering or
// removing an entry breaks its own hash or its successor's link.
//
// Entries leave the log only through retention, which never touches entries under
// a legal hold. Entries are addressed by sequence number; after retention has
// removed entries, the log remembers the hash of each removed entry that a
// remaining entry links to, so verification still checks every remaining link and
// starts at the oldest remaining entry.
//
// A plain value without a lock: its owner serialises access.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/btree_map.h>

#include "core/audit_log/audit_entry.h"
#include "core/audit_log/chain_verification.h"
#include "core/audit_log/compliance_report.h"
#include "core/timestamp.h"

namespace rudivir::core {

namespace internal {
struct AuditLogAccess;
}

class AuditLog {
 public:
  using Clock = std::function<Timestamp()>;

  AuditLog();
  // With another clock (tests).
  explicit AuditLog(Clock clock);

  // Appends one entry stamped with the clock; returns it (valid until the log
  // next changes). Cannot fail.
  const AuditEntry& append(AuditEventType event_type, std::string actor, std::string action, std::string resource,
                           std::string outcome, AuditMetadata metadata = {});

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // In sequence order.
  const std::vector<AuditEntry>& entries() const noexcept { return entries_; }
  const AuditEntry* last_entry() const noexcept { return entries_.empty() ? nullptr : &entries_.back(); }
  // The entry with this sequence number; null when it is not (or no longer) in the log.
  const AuditEntry* get(std::uint64_t sequence_number) const noexcept;
  // The sequence number the next append gets.
  std::uint64_t next_sequence() const noexcept { return next_seq_; }

  // Walks the entries with sequence numbers first..last (inclusive), stopping at
  // the first failed check. Never changes the log.
  ChainVerificationResult verify_range(std::uint64_t first, std::uint64_t last) const;
  // The whole log; not determined when it is empty.
  ChainVerificationResult verify_chain() const;

  // Removes every entry outside all legal holds whose type has a policy and whose
  // age exceeds that policy's maximum age; returns the removed entries in log order.
  std::vector<AuditEntry> apply_retention(std::span<const AuditRetentionPolicy> policies);

  const LegalHold& add_legal_hold(std::string hold_id, std::string reason, std::uint64_t start_seq,
                                  std::uint64_t end_seq);
  // Adds a hold made elsewhere, keeping its creation time.
  const LegalHold& add_legal_hold(LegalHold hold);
  // Removes every hold with this id; nothing when there is none.
  void remove_legal_hold(std::string_view hold_id);
  const std::vector<LegalHold>& legal_holds() const noexcept { return holds_; }

  // A summary of the entries stamped in [period_start, period_end) with the verdict
  // over the whole log.
  AuditComplianceReport generate_report(Timestamp period_start, Timestamp period_end) const;

 private:
  friend struct internal::AuditLogAccess;

  std::vector<AuditEntry>::const_iterator find(std::uint64_t seq) const noexcept;

  Clock clock_;
  std::vector<AuditEntry> entries_;
  std::string last_hash_;
  std::uint64_t next_seq_ = 0;
  std::vector<LegalHold> holds_;
  // Sequence number -> hash of a removed entry that a remaining entry links to.
  absl::btree_map<std::uint64_t, std::string> removed_links_;
};

}  // namespace rudivir::core
