// The reasoning trace a delegation or envelope may carry: what was decided, why, how
// confidential the account is, and the evidence behind it.
//
// Read from an object (unknown keys skipped) or from the array of its eight values,
// where the fourth to sixth may be cut off. Written with the empty lists and an
// absent methodology left out, the time in UTC with "Z".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/timestamp.h"
#include "qorv/field_forms.h"
#include "qorv/record_enums.h"

namespace rudivir::qorv {

struct EvidenceReference {
  std::string evidence_type;
  std::string reference;
  std::optional<std::string> summary;
  friend bool operator==(const EvidenceReference&, const EvidenceReference&) = default;
};

struct ReasoningTrace {
  std::string decision;
  std::string rationale;
  ConfidentialityLevel confidentiality = ConfidentialityLevel::Public;
  std::vector<std::string> alternatives_considered;
  std::vector<EvidenceReference> evidence;
  std::optional<std::string> methodology;
  std::uint16_t confidence_bps = 0;  // 10000 is full confidence; not capped here
  core::Timestamp timestamp;
  friend bool operator==(const ReasoningTrace&, const ReasoningTrace&) = default;
};

}  // namespace rudivir::qorv

template <>
struct rudivir::core::RecordTraits<rudivir::qorv::EvidenceReference> {
  using T = rudivir::qorv::EvidenceReference;
  static constexpr std::string_view name = "EvidenceReference";
  static constexpr auto fields = std::make_tuple(field("evidence_type", &T::evidence_type),
                                                 field("reference", &T::reference),
                                                 field_default("summary", &T::summary));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::ReasoningTrace> {
  using T = rudivir::qorv::ReasoningTrace;
  static constexpr std::string_view name = "ReasoningTrace";
  static constexpr auto fields = std::make_tuple(
      field("decision", &T::decision), field("rationale", &T::rationale),
      field("confidentiality", &T::confidentiality),
      field_default_omit_empty("alternatives_considered", &T::alternatives_considered),
      field_default_omit_empty("evidence", &T::evidence), field_default("methodology", &T::methodology),
      field("confidence_bps", &T::confidence_bps),
      field_with<rudivir::qorv::DateTimeText>("timestamp", &T::timestamp));
};
