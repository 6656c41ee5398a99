// The trust audit report: one Markdown document summarising a project (identity and
// counters, envelope, decisions and milestones in time order, active delegates,
// competency distribution, verification). Values are Markdown-escaped where they sit
// in tables and lists, and a line break inside any value is written as one space,
// so a recorded text can never start a report line of its own.
#pragma once

#include <expected>
#include <string>

#include "trust_directory/delegates.h"
#include "trust_directory/error.h"
#include "trust_directory/mirror.h"

namespace rudivir::trust_directory {

class TrustProject;

std::expected<std::string, TrustDirError> generate_audit_report(const TrustProject& project,
                                                                const MirrorManager& mirror,
                                                                const DelegationManager& delegates);

// The "### Competency Distribution" block of the report.
std::string competency_markdown(const CompetencyMap& map);

// "EthicalJudgment", "RelationshipCapital", ... (not the names in record files).
std::string_view competency_display_name(CompetencyCategory category);

}  // namespace rudivir::trust_directory
