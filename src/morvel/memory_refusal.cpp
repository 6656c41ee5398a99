/*
 * Maps the refusals of the memory engine and its host, and the failures of a recall, to fixed
 * message texts. The host's refusals begin with the engine's ten kinds under the same numbers, so
 * the host overload words only its own seven and hands the others to the engine overload. The
 * views returned point to string literals and stay valid for the whole run.
 */
#include "morvel/memory_refusal.h"

namespace rudivir::morvel {

std::string_view memory_refusal_text(MemoryRefusalKind kind) noexcept {
  switch (kind) {
    case MemoryRefusalKind::InvalidScopeInput: return "invalid memory scope input";
    case MemoryRefusalKind::ScopeNotAdmitted: return "memory scope not admitted";
    case MemoryRefusalKind::ScopeUnresolvable: return "memory scope cannot be resolved";
    case MemoryRefusalKind::ScopeResolutionUnavailable: return "memory scope resolution unavailable";
    case MemoryRefusalKind::StorageUnavailable: return "memory storage unavailable";
    case MemoryRefusalKind::OperationRefused: return "memory operation refused";
    case MemoryRefusalKind::InvalidRecord: return "invalid memory record";
    case MemoryRefusalKind::UnsupportedSchemaVersion: return "unsupported memory schema version";
    case MemoryRefusalKind::IdempotencyConflict: return "memory idempotency conflict";
    case MemoryRefusalKind::RevisionConflict: return "memory revision conflict";
  }
  // Reached only by a value outside the enumeration, which then reads like OperationRefused.
  return "memory operation refused";
}

std::string_view memory_refusal_text(MemoryHostRefusal refusal) noexcept {
  switch (refusal) {
    case MemoryHostRefusal::HostAuthorityPredicateMissing: return "memory host authority predicate missing";
    case MemoryHostRefusal::HostDeniedOperation: return "memory host denied operation";
    case MemoryHostRefusal::HostAuthorityUnavailable: return "memory host authority unavailable";
    case MemoryHostRefusal::InvalidOperationBinding: return "invalid memory operation binding";
    case MemoryHostRefusal::ScopeTargetKindMismatch: return "memory scope target kind does not match action";
    case MemoryHostRefusal::AdmissionBindingMismatch: return "memory admission binding mismatch";
    case MemoryHostRefusal::EngineBoundsUnavailable: return "memory engine bounds unavailable";
    // The cast works because both enums list the shared cases in the same order: RevisionConflict
    // is 9 in each. A kind added to or moved in one enum alone would pair refusals with the wrong
    // text.
    default: return memory_refusal_text(static_cast<MemoryRefusalKind>(refusal));
  }
}

std::string MemoryRecallError::message() const {
  switch (kind) {
    case Kind::EmbedFailed: return "memory recall could not embed the query: " + cause;
    case Kind::Refused: return "memory recall refused: " + cause;
    // Leaves the switch for the return below, which also words a value outside the enumeration.
    case Kind::Failed: break;
  }
  return "memory recall failed: " + cause;
}

}  // namespace rudivir::morvel
