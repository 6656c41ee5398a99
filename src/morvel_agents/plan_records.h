// The records the planning stages hand each other: subtasks of a decomposition, the
// composed plan (nodes and edges) and the diagnosis of a failed node, with their
// JSON forms. The recovery records and the designed agent live in the executor core
// (morvel_executor_core/plan_records.h), which reads them from model answers.
//
// Writing is compact with keys in declaration order; reading takes an object (keys
// in any order, unknown ones skipped) or an array of the field values in order.
// Contents are checked by the stages that produce the records, not here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/feature_metadata.h"
#include "core/json_text.h"
#include "core/record.h"
#include "morvel_executor_core/plan_records.h"

namespace rudivir::morvel_agents {

using morvel_executor_core::DesignedAgentSpec;
using morvel_executor_core::RecompositionAction;
using morvel_executor_core::RecompositionResult;
using morvel_executor_core::RecoveryStrategy;

struct Subtask {
  std::string description;
  std::vector<std::string> capabilities;
  double complexity = 0.0;
  std::vector<std::uint64_t> dependencies;  // positions of other subtasks
  std::vector<std::string> required_context_keys;
  friend bool operator==(const Subtask&, const Subtask&) = default;
};

struct ComposedNode {
  std::string node_id;
  std::uint64_t subtask_index = 0;
  std::string description;
  bool optional = false;  // its failure does not block the plan
  // Set by the composer and handed to the node executor; not part of the JSON form.
  std::optional<DesignedAgentSpec> agent_spec;
  friend bool operator==(const ComposedNode&, const ComposedNode&) = default;
};

enum class ComposedEdgeType : std::uint8_t { DataDependency, CompletionDependency };

struct ComposedEdge {
  std::string from_node;  // "from"
  std::string to_node;    // "to"
  ComposedEdgeType edge_type = ComposedEdgeType::DataDependency;
  friend bool operator==(const ComposedEdge&, const ComposedEdge&) = default;
};

struct ComposedPlan {
  std::string name;
  std::vector<ComposedNode> nodes;
  std::vector<ComposedEdge> edges;
  friend bool operator==(const ComposedPlan&, const ComposedPlan&) = default;
};

enum class DiagnosisCategory : std::uint8_t { Transient, Permanent, Resource, Dependency, Configuration };

struct Diagnosis {
  DiagnosisCategory category = DiagnosisCategory::Transient;
  std::string root_cause;
  RecoveryStrategy suggested_strategy = RecoveryStrategy::Retry;
  bool retryable = false;
  core::JsonText context;
  friend bool operator==(const Diagnosis&, const Diagnosis&) = default;
};

// A list of counts ("usize" in errors).
struct CountList {
  static core::JsonResult read(core::JsonReader& r, std::vector<std::uint64_t>& out);
  static void write(core::JsonWriter& w, const std::vector<std::uint64_t>& v);
};

std::string_view diagnosis_category_name(DiagnosisCategory category);

std::string to_json(const ComposedPlan& plan);
// The whole text as one plan; the message ends " at line L column C".
std::expected<ComposedPlan, std::string> composed_plan_from_json(std::string_view text);
// From a parsed value (a model's structured answer); messages carry no position.
std::expected<Subtask, std::string> subtask_from_json_value(const core::JsonText& value);
std::expected<Diagnosis, std::string> diagnosis_from_json_value(const core::JsonText& value);

// The same forms for the executor core's records, as message texts.
std::expected<DesignedAgentSpec, std::string> designed_agent_spec_from_json(std::string_view text);
std::expected<RecompositionAction, std::string> recomposition_action_from_json(std::string_view text);
std::expected<RecompositionResult, std::string> recomposition_result_from_json(std::string_view text);

}  // namespace rudivir::morvel_agents

template <>
struct rudivir::core::EnumTraits<rudivir::morvel_agents::ComposedEdgeType> {
  using E = rudivir::morvel_agents::ComposedEdgeType;
  static constexpr std::string_view name = "ComposedEdgeType";
  static constexpr std::array variants{std::pair{E::DataDependency, std::string_view("data_dependency")},
                                       std::pair{E::CompletionDependency, std::string_view("completion_dependency")}};
};

template <>
struct rudivir::core::EnumTraits<rudivir::morvel_agents::DiagnosisCategory> {
  using E = rudivir::morvel_agents::DiagnosisCategory;
  static constexpr std::string_view name = "DiagnosisCategory";
  static constexpr std::array variants{
      std::pair{E::Transient, std::string_view("TRANSIENT")}, std::pair{E::Permanent, std::string_view("PERMANENT")},
      std::pair{E::Resource, std::string_view("RESOURCE")}, std::pair{E::Dependency, std::string_view("DEPENDENCY")},
      std::pair{E::Configuration, std::string_view("CONFIGURATION")}};
};

template <>
struct rudivir::core::RecordTraits<rudivir::morvel_agents::Subtask> {
  using R = rudivir::morvel_agents::Subtask;
  static constexpr std::string_view name = "Subtask";
  static constexpr auto fields = std::make_tuple(
      field("description", &R::description), field("capabilities", &R::capabilities),
      field("complexity", &R::complexity),
      field_with<rudivir::morvel_agents::CountList>("dependencies", &R::dependencies),
      field("required_context_keys", &R::required_context_keys));
};

template <>
struct rudivir::core::RecordTraits<rudivir::morvel_agents::ComposedNode> {
  using R = rudivir::morvel_agents::ComposedNode;
  static constexpr std::string_view name = "ComposedNode";
  static constexpr auto fields = std::make_tuple(
      field("node_id", &R::node_id), field_with<rudivir::core::UsizeCodec>("subtask_index", &R::subtask_index),
      field("description", &R::description), field("optional", &R::optional));
};

template <>
struct rudivir::core::RecordTraits<rudivir::morvel_agents::ComposedEdge> {
  using R = rudivir::morvel_agents::ComposedEdge;
  static constexpr std::string_view name = "ComposedEdge";
  static constexpr auto fields = std::make_tuple(field("from", &R::from_node), field("to", &R::to_node),
                                                 field("edge_type", &R::edge_type));
};

template <>
struct rudivir::core::RecordTraits<rudivir::morvel_agents::ComposedPlan> {
  using R = rudivir::morvel_agents::ComposedPlan;
  static constexpr std::string_view name = "ComposedPlan";
  static constexpr auto fields =
      std::make_tuple(field("name", &R::name), field("nodes", &R::nodes), field("edges", &R::edges));
};

template <>
struct rudivir::core::RecordTraits<rudivir::morvel_agents::Diagnosis> {
  using R = rudivir::morvel_agents::Diagnosis;
  static constexpr std::string_view name = "Diagnosis";
  static constexpr auto fields = std::make_tuple(
      field("category", &R::category), field("root_cause", &R::root_cause),
      field("suggested_strategy", &R::suggested_strategy), field("retryable", &R::retryable),
      field("context", &R::context));
};
