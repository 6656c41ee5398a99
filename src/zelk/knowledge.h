// Knowledge items (owned by a unit, with a classification, compartments and a
// lifecycle) and knowledge-share policies (a grant from a source unit to a
// target unit, narrowed by paths, types, classifications, recipient floors and
// a time window).
//
// JSON (and YAML through core/yaml_record.h), fields in order. An item writes
// name as null when absent and leaves path and knowledge_type out; a policy
// writes expires_at and created_by as null when absent and leaves the empty
// lists and absent floors and conditions out. Sets (compartments, shared_types,
// shared_classifications) drop repeats and are written ascending (levels by
// rank); shared_paths keeps its order.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/record_set.h"
#include "core/timestamp.h"
#include "core/yaml_record.h"
#include "governance/address.h"
#include "governance/address_json.h"
#include "qorv/field_forms.h"
#include "zelk/clearance.h"
#include "zelk/posture.h"

namespace rudivir::zelk {

enum class KnowledgeLifecycle : std::uint8_t { Unspecified, Draft, Review, Published, Archived, Retracted };

struct KnowledgeItem {
  std::string id;
  governance::Address owner_address;
  ClassificationLevel classification = ClassificationLevel::Public;
  std::set<std::string> compartments;
  std::string org_id;
  std::optional<std::string> name;
  core::Timestamp created_at;
  KnowledgeLifecycle lifecycle = KnowledgeLifecycle::Unspecified;
  std::optional<std::string> path;
  std::optional<std::string> knowledge_type;

  friend bool operator==(const KnowledgeItem&, const KnowledgeItem&) = default;
};

struct KspTimeWindow {
  std::optional<core::Timestamp> not_before;
  std::optional<core::Timestamp> not_after;

  // Both bounds inclusive; an absent bound leaves that side open.
  bool contains(core::Timestamp t) const noexcept {
    return !(not_before && t < *not_before) && !(not_after && t > *not_after);
  }
  friend bool operator==(const KspTimeWindow&, const KspTimeWindow&) = default;
};

struct KspConditions {
  std::optional<KspTimeWindow> time_window;
  friend bool operator==(const KspConditions&, const KspConditions&) = default;
};

struct KnowledgeSharePolicy {
  std::string id;
  governance::Address source_unit_address;
  governance::Address target_unit_address;
  ClassificationLevel max_classification = ClassificationLevel::Public;
  bool is_active = false;
  std::optional<core::Timestamp> expires_at;
  std::optional<std::string> created_by;
  std::vector<std::string> shared_paths;
  std::set<std::string> shared_types;
  std::set<ClassificationLevel> shared_classifications;
  std::optional<ClassificationLevel> min_clearance;
  std::optional<TrustPostureLevel> min_authority_level;
  std::optional<KspConditions> conditions;

  friend bool operator==(const KnowledgeSharePolicy&, const KnowledgeSharePolicy&) = default;
};

// The debug texts of the records: every field in order (the alternate form one
// field per line).
std::string debug_text(const KnowledgeSharePolicy& policy, bool alternate = false);
std::string debug_text(const KnowledgeItem& item, bool alternate = false);

}  // namespace rudivir::zelk

template <>
struct rudivir::core::EnumTraits<rudivir::zelk::KnowledgeLifecycle> {
  using L = rudivir::zelk::KnowledgeLifecycle;
  static constexpr std::string_view name = "KnowledgeLifecycle";
  static constexpr std::array variants{
      std::pair{L::Unspecified, std::string_view("unspecified")}, std::pair{L::Draft, std::string_view("draft")},
      std::pair{L::Review, std::string_view("review")}, std::pair{L::Published, std::string_view("published")},
      std::pair{L::Archived, std::string_view("archived")}, std::pair{L::Retracted, std::string_view("retracted")}};
};

template <>
struct rudivir::core::RecordTraits<rudivir::zelk::KnowledgeItem> {
  using T = rudivir::zelk::KnowledgeItem;
  static constexpr std::string_view name = "KnowledgeItem";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("owner_address", &T::owner_address), field("classification", &T::classification),
      field("compartments", &T::compartments), field("org_id", &T::org_id), field_nullable("name", &T::name),
      field_with<rudivir::qorv::DateTimeText>("created_at", &T::created_at),
      field_default("lifecycle", &T::lifecycle), field_default("path", &T::path),
      field_default("knowledge_type", &T::knowledge_type));
};

template <>
struct rudivir::core::RecordTraits<rudivir::zelk::KspTimeWindow> {
  using T = rudivir::zelk::KspTimeWindow;
  static constexpr std::string_view name = "TimeWindow";
  static constexpr auto fields =
      std::make_tuple(field_default_with<rudivir::qorv::OptionalDateTime>("not_before", &T::not_before),
                      field_default_with<rudivir::qorv::OptionalDateTime>("not_after", &T::not_after));
};

template <>
struct rudivir::core::RecordTraits<rudivir::zelk::KspConditions> {
  using T = rudivir::zelk::KspConditions;
  static constexpr std::string_view name = "KspConditions";
  static constexpr auto fields = std::make_tuple(field_default("time_window", &T::time_window));
};

template <>
struct rudivir::core::RecordTraits<rudivir::zelk::KnowledgeSharePolicy> {
  using T = rudivir::zelk::KnowledgeSharePolicy;
  static constexpr std::string_view name = "KnowledgeSharePolicy";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("source_unit_address", &T::source_unit_address),
      field("target_unit_address", &T::target_unit_address), field("max_classification", &T::max_classification),
      field("is_active", &T::is_active),
      field_nullable_with<rudivir::qorv::OptionalDateTime>("expires_at", &T::expires_at),
      field_nullable("created_by", &T::created_by), field_default_omit_empty("shared_paths", &T::shared_paths),
      field_default_omit_empty("shared_types", &T::shared_types),
      field_default_omit_empty("shared_classifications", &T::shared_classifications),
      field_default("min_clearance", &T::min_clearance), field_default("min_authority_level", &T::min_authority_level),
      field_default("conditions", &T::conditions));
};
