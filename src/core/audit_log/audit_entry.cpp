/*
 * Builds the text an audit entry is hashed over, so a change to field order, separators or
 * timestamp format changes the hash of entries already recorded.
 */
#include "core/audit_log/audit_entry.h"

#include <charconv>

#include "crypto/sha.h"

namespace rudivir::core {

std::string_view audit_retention_action_name(AuditRetentionAction action) noexcept {
  return action == AuditRetentionAction::Archive ? "archive" : "delete";
}

std::string AuditEntry::canonical_line() const {
  std::string line;
  line.reserve(160 + prev_hash.size() + actor.size() + action.size() + resource.size() + outcome.size());
  // The largest 64-bit number has 20 digits, so to_chars always fits and r.ec needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, sequence_number);
  line.append(buf, r.ptr);
  line += ':';
  line += prev_hash;
  line += ':';
  append_rfc3339(line, timestamp, Rfc3339Fraction::Auto, Rfc3339Zone::PlusZero);
  line += ':';
  event_type.append_text(line);
  for (const std::string* field : {&actor, &action, &resource, &outcome}) {
    line += ':';
    line += *field;
  }
  line += ':';
  bool first = true;
  // The map iterates in key order, so equal metadata gives equal text however it was filled.
  for (const auto& [k, v] : metadata) {
    if (!first) line += ';';
    first = false;
    line += k;
    line += '=';
    line += v;
  }
  return line;
}

std::string AuditEntry::compute_hash() const { return crypto::sha256_hex(canonical_line()); }

}  // namespace rudivir::core
