/*
 * Names each status for people and passes report JSON in both directions to the record codecs,
 * which work from the field tables in report.h.
 */
#include "enterprise/compliance/report.h"

namespace rudivir::enterprise {

std::string_view compliance_status_display(ComplianceStatus s) noexcept {
  switch (s) {
    case ComplianceStatus::Compliant: return "Compliant";
    case ComplianceStatus::PartiallyCompliant: return "Partially Compliant";
    case ComplianceStatus::NonCompliant: return "Non-Compliant";
    case ComplianceStatus::Indeterminate: return "Indeterminate";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Indeterminate";
}

std::expected<ComplianceReport, core::JsonError> ComplianceReport::from_json(std::string_view text) {
  return core::record_from_json<ComplianceReport>(text);
}

std::string ComplianceReport::to_json() const { return core::record_to_json_pretty(*this); }

}  // namespace rudivir::enterprise
