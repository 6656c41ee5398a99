// The fixed refusals of the governed memory engine and the failures of a governed memory
// recall. Their texts are shown unchanged inside the errors of the components that raise them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rudivir::morvel {

enum class MemoryRefusalKind : std::uint8_t {
  InvalidScopeInput,
  ScopeNotAdmitted,
  ScopeUnresolvable,
  ScopeResolutionUnavailable,
  StorageUnavailable,
  OperationRefused,
  InvalidRecord,
  UnsupportedSchemaVersion,
  IdempotencyConflict,
  RevisionConflict,
};

// The ten refusal kinds first, in the same order, then the host's own seven.
enum class MemoryHostRefusal : std::uint8_t {
  InvalidScopeInput,
  ScopeNotAdmitted,
  ScopeUnresolvable,
  ScopeResolutionUnavailable,
  StorageUnavailable,
  OperationRefused,
  InvalidRecord,
  UnsupportedSchemaVersion,
  IdempotencyConflict,
  RevisionConflict,
  HostAuthorityPredicateMissing,
  HostDeniedOperation,
  HostAuthorityUnavailable,
  InvalidOperationBinding,
  ScopeTargetKindMismatch,
  AdmissionBindingMismatch,
  EngineBoundsUnavailable,
};

// "invalid memory scope input", ..., "memory revision conflict".
std::string_view memory_refusal_text(MemoryRefusalKind kind) noexcept;
// The kind's text for the shared cases; "memory host authority predicate missing", ... for the rest.
std::string_view memory_refusal_text(MemoryHostRefusal refusal) noexcept;
// The case of the same name.
constexpr MemoryHostRefusal to_host_refusal(MemoryRefusalKind kind) noexcept {
  return static_cast<MemoryHostRefusal>(kind);
}

struct MemoryRecallError {
  enum class Kind : std::uint8_t { EmbedFailed, Refused, Failed };
  Kind kind = Kind::Failed;
  std::string cause;  // shown unchanged

  static MemoryRecallError embed_failed(std::string cause) { return {Kind::EmbedFailed, std::move(cause)}; }
  static MemoryRecallError refused(std::string cause) { return {Kind::Refused, std::move(cause)}; }
  static MemoryRecallError failed(std::string cause) { return {Kind::Failed, std::move(cause)}; }

  // "memory recall could not embed the query: {}", "memory recall refused: {}",
  // "memory recall failed: {}".
  std::string message() const;
  friend bool operator==(const MemoryRecallError&, const MemoryRecallError&) = default;
};

}  // namespace rudivir::morvel
