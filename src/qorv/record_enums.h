// The data-free enumerations carried by trust records, with their written (JSON)
// names. Each reads and writes through qorv/enum_reader.h, so a record field of
// one of these types accepts "Name" or {"Name": null} and writes "Name".
//
// The written names are part of the signed formats: never rename one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "qorv/enum_reader.h"

namespace rudivir::qorv {

// The kind of subject a constraint envelope speaks about.
enum class SubjectType : std::uint8_t { Agent, Delegation, Operation, Workflow };

// How far a reasoning trace may be shown, least restricted first.
enum class ConfidentialityLevel : std::uint8_t { Public, Restricted, Confidential, Secret, TopSecret };

// An agent's trust posture, lowest trust first.
enum class TrustPostureLevel : std::uint8_t { Untrusted, Restricted, Supervised, Autonomous, Full };

// The outcome recorded on an audit event.
enum class AuditEventOutcome : std::uint8_t { Success, Failure, Held, Blocked, Unknown };

// Which fields of a delegation its signature covers.
enum class SigningPayloadVersion : std::uint8_t { V1Legacy, V2Complete, V3Complete };

// The lower-case text name of a confidentiality level, as trust stores and the
// Python face print it: "public", "restricted", "confidential", "secret",
// "top_secret" (the written JSON name is the CamelCase one).
std::string_view confidentiality_level_text(ConfidentialityLevel level) noexcept;

template <>
struct TrustEnumTraits<SubjectType> {
  static constexpr std::array<std::string_view, 4> names{"Agent", "Delegation", "Operation", "Workflow"};
};
template <>
struct TrustEnumTraits<ConfidentialityLevel> {
  static constexpr std::array<std::string_view, 5> names{"Public", "Restricted", "Confidential", "Secret",
                                                         "TopSecret"};
};
template <>
struct TrustEnumTraits<TrustPostureLevel> {
  static constexpr std::array<std::string_view, 5> names{"Untrusted", "Restricted", "Supervised", "Autonomous",
                                                         "Full"};
};
template <>
struct TrustEnumTraits<AuditEventOutcome> {
  static constexpr std::array<std::string_view, 5> names{"success", "failure", "held", "blocked", "unknown"};
};
template <>
struct TrustEnumTraits<SigningPayloadVersion> {
  static constexpr std::array<std::string_view, 3> names{"v1-legacy", "v2-complete", "v3-complete"};
};

}  // namespace rudivir::qorv
