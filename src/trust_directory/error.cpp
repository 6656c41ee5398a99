/*
 * Turns the two error records into display text and wraps operating system errors as
 * TrustDirError. The io overloads and io_errno form a chain that stores only the system's bare
 * message; the "I/O error: " prefix is added when to_string runs. A PostureStoreError is rendered
 * first and its finished text becomes the message of a TrustDirError, so its own prefix, if it has
 * one, appears inside the outer one.
 */
#include "trust_directory/error.h"

#include <cstring>

#include "core/durability/durability_error.h"
#include "core/float_format.h"

namespace rudivir::trust_directory {

std::string plain_utc_text(core::Timestamp t) {
  std::string text = core::format_rfc3339(t);  // YYYY-MM-DDTHH:MM:SS[.f]Z
  // The Z goes before " UTC" is added, so the zone is not given twice. The first T is the
  // separator, since the date before it has only digits and hyphens: 2026-01-02T03:04:05Z becomes
  // 2026-01-02 03:04:05 UTC.
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  if (auto pos = text.find('T'); pos != std::string::npos) text[pos] = ' ';
  text += " UTC";
  return text;
}

std::string PostureStoreError::to_string() const {
  switch (kind) {
    case Kind::EmptyTenantId:
      return "tenant_id must not be empty";
    case Kind::EmptyAgentId:
      return "agent_id must not be empty";
    case Kind::UnboundedHistory:
      return "history time-window unbounded \u2014 both `from` and `to` are required";
    case Kind::Io:
      return "posture store I/O error: " + text;
    case Kind::Serialization:
      return "posture store serialization error: " + text;
    case Kind::TenantMismatch:
      return "evidence tenant_id does not match call tenant_id";
    case Kind::CoolingOffActive:
      return "posture upgrade refused: post-recovery cooling-off active until " + plain_utc_text(until) +
             " (recovered_at " + plain_utc_text(recovered_at) + ")";
    case Kind::AttestedTimeUnavailable:
      return "posture upgrade refused: attested time unavailable for a known-recovered principal (cooling-off "
             "holds, fail-closed)";
  }
  // Reached only if kind holds a value outside the enumerators. Having no default in the switch
  // lets compilers warn when a new kind has no text.
  return {};
}

TrustDirError TrustDirError::io_errno(int err) { return io(std::error_code(err, std::system_category())); }
TrustDirError TrustDirError::io(const std::error_code& ec) { return io(core::os_error_text(ec)); }

std::string TrustDirError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "I/O error: " + message;
    case Kind::Serialization:
      return "serialization error: " + message;
    case Kind::LockTimeout:
      // This kind leaves message empty: the path is in second and the wait in seconds.
      return "lock timeout after " + core::display_float(seconds) + "s on " + second;
    case Kind::KeyNotFound:
      return "key not found: " + message;
    case Kind::Chain:
      return "chain error: " + message;
    case Kind::ConstraintViolation:
      return "constraint violation: " + message;
    case Kind::InvalidIdentifier:
      return "invalid identifier: " + message;
    case Kind::TamperDetected:
      return "tamper detected: " + message;
    case Kind::Session:
      return "session error: " + message;
    case Kind::Delegation:
      return "delegation error: " + message;
    case Kind::Hold:
      return "hold error: " + message;
    case Kind::Migration:
      return "migration error: " + message;
    case Kind::InvalidPostureTransition:
      // message holds the state being left and second the state wanted, the order in which
      // posture_transition stores them.
      return "invalid posture transition from " + message + " to " + second;
    case Kind::Qorv:
      return "QORV error: " + message;
    case Kind::DuplicateTemplate:
      return "duplicate template: name=" + message + ", author=" + second;
    case Kind::BundleIntegrity:
      return "bundle integrity error: " + message;
    case Kind::Conformance:
      return "conformance error: " + message;
    case Kind::RecoveryNotTrustAnchored:
      return "recovery refused: restore receipt is not trust-anchored (attested time required)";
    case Kind::RecoveredAtMismatch:
      return "recovery refused: supplied recovered_at does not match the attested restore receipt";
    case Kind::PostureStore:
      return "posture store error: " + message;
  }
  return {};
}

}  // namespace rudivir::trust_directory
