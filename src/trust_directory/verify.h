// Verification of a trust project on disk: every record, anchor, signature, parent
// link and the derived chain tip, reported as issues; nothing is repaired.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::trust_directory {

enum class Severity : std::uint8_t { Critical, High, Medium, Low };
std::string_view severity_name(Severity s);

struct VerificationIssue {
  std::string issue_type;
  std::string description;
  std::optional<std::string> file;
  Severity severity = Severity::Low;
};

struct VerificationReport {
  std::vector<VerificationIssue> issues;
  std::size_t decisions_checked = 0;
  std::size_t milestones_checked = 0;
  std::size_t anchors_checked = 0;
  bool is_valid = true;
};

}  // namespace rudivir::trust_directory
