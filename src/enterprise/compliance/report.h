// Compliance assessment reports: plain records exchanged as JSON (pretty-printed when
// written). Nothing here computes counts or statuses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "core/record_codecs.h"
#include "core/timestamp.h"
#include "enterprise/compliance/compliance.h"

namespace rudivir::enterprise {

enum class ComplianceStatus : std::uint8_t { Compliant, PartiallyCompliant, NonCompliant, Indeterminate };

// "Compliant", "Partially Compliant", "Non-Compliant", "Indeterminate".
std::string_view compliance_status_display(ComplianceStatus s) noexcept;

struct ComplianceFinding {
  std::string finding_id;
  ComplianceSeverity severity = ComplianceSeverity::Info;
  std::string title;
  std::string description;
  std::optional<std::string> remediation;
};

struct ComplianceSection {
  std::string title;
  std::string description;
  // Indeterminate until set, so a section without an assessment does not read as compliant.
  ComplianceStatus status = ComplianceStatus::Indeterminate;
  std::vector<ComplianceFinding> findings;
};

struct ComplianceReport {
  std::string title;
  // Plain text, not a ComplianceFramework, so a report can carry a name that matches no built-in
  // framework.
  std::string framework;
  ComplianceStatus overall_status = ComplianceStatus::Indeterminate;
  std::vector<ComplianceSection> sections;
  core::Timestamp generated_at;
  // Independent of the sections: adding a finding leaves both totals as they were, and to_json
  // writes whatever they hold. Whoever builds the report must keep them in step.
  std::uint64_t total_findings = 0;
  std::uint64_t critical_findings = 0;

  static std::expected<ComplianceReport, core::JsonError> from_json(std::string_view text);
  // Pretty-printed, two-blank indents, times in UTC with "Z".
  std::string to_json() const;
};

}  // namespace rudivir::enterprise

// The specialisations follow the closed namespace because a rudivir::core template cannot be
// specialised from inside rudivir::enterprise.
template <>
struct rudivir::core::EnumTraits<rudivir::enterprise::ComplianceStatus> {
  using E = rudivir::enterprise::ComplianceStatus;
  static constexpr std::string_view name = "ComplianceStatus";
  // These spellings differ from compliance_status_display: "PartiallyCompliant" here is "Partially
  // Compliant" there. A new enumerator needs both an entry here and a case in that switch.
  static constexpr std::array variants{std::pair{E::Compliant, std::string_view("Compliant")},
                                       std::pair{E::PartiallyCompliant, std::string_view("PartiallyCompliant")},
                                       std::pair{E::NonCompliant, std::string_view("NonCompliant")},
                                       std::pair{E::Indeterminate, std::string_view("Indeterminate")}};
};
template <>
struct rudivir::core::RecordTraits<rudivir::enterprise::ComplianceFinding> {
  using T = rudivir::enterprise::ComplianceFinding;
  static constexpr std::string_view name = "ComplianceFinding";
  // The quoted names are the record's field names, kept apart from the member names, so a member
  // can be renamed without touching the JSON as long as its string stays. The optional remediation
  // is the one field registered through field_nullable.
  static constexpr auto fields =
      std::make_tuple(field("finding_id", &T::finding_id), field("severity", &T::severity), field("title", &T::title),
                      field("description", &T::description), field_nullable("remediation", &T::remediation));
};
template <>
struct rudivir::core::RecordTraits<rudivir::enterprise::ComplianceSection> {
  using T = rudivir::enterprise::ComplianceSection;
  static constexpr std::string_view name = "ComplianceSection";
  static constexpr auto fields = std::make_tuple(field("title", &T::title), field("description", &T::description),
                                                 field("status", &T::status), field("findings", &T::findings));
};
template <>
struct rudivir::core::RecordTraits<rudivir::enterprise::ComplianceReport> {
  using T = rudivir::enterprise::ComplianceReport;
  static constexpr std::string_view name = "ComplianceReport";
  // The timestamp names its text form, Rfc3339Text, explicitly; the other fields leave the choice
  // to their type.
  static constexpr auto fields = std::make_tuple(
      field("title", &T::title), field("framework", &T::framework), field("overall_status", &T::overall_status),
      field("sections", &T::sections), field_with<Rfc3339Text>("generated_at", &T::generated_at),
      field("total_findings", &T::total_findings), field("critical_findings", &T::critical_findings));
};
