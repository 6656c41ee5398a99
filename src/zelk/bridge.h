// Bridges: an explicit grant between exactly two roles, A and B, letting access
// cross a unit boundary (both ways when bilateral, else A to B only) up to a
// classification ceiling, optionally limited to read and write path globs.
//
// JSON (and YAML through core/yaml_record.h): the 22 fields in order; scope,
// expires_at and created_by written as null when absent; approved_by ... used_at
// left out when absent; read_paths and write_paths keep three states (absent:
// not path-scoped; []: nothing allowed; patterns: an allow-list). A missing
// approval_status reads as approved. The approval status is "pending",
// "approved" or {"rejected":{"reason":"..."}} ({"rejected":["..."]} read too;
// the bare "rejected" is refused: a rejection needs its reason).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/timestamp.h"
#include "core/yaml_record.h"
#include "governance/address.h"
#include "governance/address_json.h"
#include "qorv/field_forms.h"
#include "zelk/clearance.h"

namespace rudivir::zelk {

enum class BridgeType : std::uint8_t { Standing, Scoped, AdHoc };

struct BridgeApprovalStatus {
  enum class Kind : std::uint8_t { Pending, Approved, Rejected };
  Kind kind = Kind::Approved;
  std::string reason;  // Rejected only

  static BridgeApprovalStatus pending() { return {Kind::Pending, {}}; }
  static BridgeApprovalStatus approved() { return {Kind::Approved, {}}; }
  static BridgeApprovalStatus rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }

  friend bool operator==(const BridgeApprovalStatus&, const BridgeApprovalStatus&) = default;
};

// "pending", "approved", "rejected: <reason>".
std::string display_text(const BridgeApprovalStatus& status);

struct ZelkBridge {
  std::string id;
  governance::Address role_a_address;
  governance::Address role_b_address;
  BridgeType bridge_type = BridgeType::Standing;
  bool bilateral = false;
  std::optional<std::string> scope;
  std::optional<core::Timestamp> expires_at;
  ClassificationLevel max_classification = ClassificationLevel::Public;
  bool active = false;
  std::optional<std::string> created_by;
  BridgeApprovalStatus approval_status;
  std::optional<std::string> approved_by;
  std::optional<core::Timestamp> approved_at;
  std::optional<governance::Address> lca_address;
  std::optional<std::vector<std::string>> read_paths;
  std::optional<std::vector<std::string>> write_paths;
  std::optional<std::uint32_t> review_interval_days;
  std::optional<core::Timestamp> next_review_at;
  std::optional<core::Timestamp> last_reviewed_at;
  bool suspend_on_overdue = false;
  bool one_time_use = false;
  std::optional<core::Timestamp> used_at;

  // Active, approved, not expired (expiring exactly now still counts), not a
  // used one-time bridge, and not suspended by an overdue review.
  bool is_usable(core::Timestamp now) const noexcept;
  // A path with a ".." segment never; no list: every path; an empty list: none;
  // else any matching glob.
  bool path_allowed_for_read(std::string_view path) const;
  bool path_allowed_for_write(std::string_view path) const;

  friend bool operator==(const ZelkBridge&, const ZelkBridge&) = default;
};

// "ZelkBridge { id: \"b1\", role_a_address: ..., ... }" with every field in
// order (the alternate form one field per line); the approval status by its
// display text.
std::string debug_text(const ZelkBridge& bridge, bool alternate = false);

// "*" matches a run without '/', "**" any run, "**/" also nothing; "**" and
// "**/*" match every path; the whole path must be consumed.
bool glob_match(std::string_view pattern, std::string_view path);
// Whether a '/'-separated segment of the path is "..".
bool path_has_parent_segment(std::string_view path) noexcept;

}  // namespace rudivir::zelk

template <>
struct rudivir::core::EnumTraits<rudivir::zelk::BridgeType> {
  static constexpr std::string_view name = "BridgeType";
  static constexpr std::array variants{std::pair{rudivir::zelk::BridgeType::Standing, std::string_view("Standing")},
                                       std::pair{rudivir::zelk::BridgeType::Scoped, std::string_view("Scoped")},
                                       std::pair{rudivir::zelk::BridgeType::AdHoc, std::string_view("AdHoc")}};
};

template <>
struct rudivir::core::JsonCodec<rudivir::zelk::BridgeApprovalStatus> {
  static JsonResult read(JsonReader& r, rudivir::zelk::BridgeApprovalStatus& out);
  static void write(JsonWriter& w, const rudivir::zelk::BridgeApprovalStatus& v);
};

template <>
struct rudivir::core::RecordTraits<rudivir::zelk::ZelkBridge> {
  using T = rudivir::zelk::ZelkBridge;
  using OptTime = rudivir::qorv::OptionalDateTime;
  static constexpr std::string_view name = "ZelkBridge";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("role_a_address", &T::role_a_address), field("role_b_address", &T::role_b_address),
      field("bridge_type", &T::bridge_type), field("bilateral", &T::bilateral), field_nullable("scope", &T::scope),
      field_nullable_with<OptTime>("expires_at", &T::expires_at),
      field("max_classification", &T::max_classification), field("active", &T::active),
      field_nullable("created_by", &T::created_by), field_default("approval_status", &T::approval_status),
      field_default("approved_by", &T::approved_by), field_default_with<OptTime>("approved_at", &T::approved_at),
      field_default("lca_address", &T::lca_address), field_default("read_paths", &T::read_paths),
      field_default("write_paths", &T::write_paths), field_default("review_interval_days", &T::review_interval_days),
      field_default_with<OptTime>("next_review_at", &T::next_review_at),
      field_default_with<OptTime>("last_reviewed_at", &T::last_reviewed_at),
      field_default("suspend_on_overdue", &T::suspend_on_overdue), field_default("one_time_use", &T::one_time_use),
      field_default_with<OptTime>("used_at", &T::used_at));
};
