// The role-by-action permission matrix of an organisation and its JSON, CSV and
// Markdown forms.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "zelk/verdict.h"

namespace rudivir::zelk {

struct RbacCell {
  bool allowed = false;
  GradientZone zone = GradientZone::Blocked;
  std::map<std::string, std::string, std::less<>> constraints;

  friend bool operator==(const RbacCell&, const RbacCell&) = default;
};

struct RbacMatrix {
  std::vector<std::string> roles;
  std::vector<std::string> actions;
  std::vector<std::vector<RbacCell>> cells;  // [role][action]
  std::string org_id;
  core::Timestamp exported_at;
};

// Quoted (inner quotes doubled) when the text holds a comma, a quote or a line feed.
std::string csv_escape(std::string_view text);

// Pretty-printed, two-space indents; zones as "AutoApproved" ... "Blocked".
std::string to_json(const RbacMatrix& matrix);
// A matrix with fewer cell rows than roles is refused rather than read past its end.
std::expected<std::string, std::string> to_csv(const RbacMatrix& matrix);
std::expected<std::string, std::string> to_markdown(const RbacMatrix& matrix);

}  // namespace rudivir::zelk
