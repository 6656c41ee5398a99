/*
 * Holds the stage rules and refusal texts of the model registry, and the parts of ModelRegistry
 * that do more than forward a call. One table of permitted moves drives both the transition check
 * and the list of valid targets in its refusal, so the two cannot disagree. Comparing versions
 * combines two back end calls: one lists the numbers, the other fetches each entry.
 */
#include "ml/engine/model_registry.h"

#include <array>

#include "core/unicode_case.h"
#include "ml/engine/in_memory_registry.h"

namespace rudivir::ml {

std::string_view stage_name(ModelStage stage) noexcept {
  switch (stage) {
    case ModelStage::Development:
      return "Development";
    case ModelStage::Staging:
      return "Staging";
    case ModelStage::Production:
      return "Production";
    case ModelStage::Archived:
      return "Archived";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Development";
}

// The arrays are static because the returned span only points at them and must outlive the call.
// Archived yields an empty span: no stage can be reached from it.
std::span<const ModelStage> allowed_stage_transitions(ModelStage from) noexcept {
  static constexpr std::array<ModelStage, 2> kFromDevelopment = {ModelStage::Staging, ModelStage::Archived};
  static constexpr std::array<ModelStage, 3> kFromStaging = {ModelStage::Production, ModelStage::Development,
                                                             ModelStage::Archived};
  static constexpr std::array<ModelStage, 2> kFromProduction = {ModelStage::Staging, ModelStage::Archived};
  switch (from) {
    case ModelStage::Development:
      return kFromDevelopment;
    case ModelStage::Staging:
      return kFromStaging;
    case ModelStage::Production:
      return kFromProduction;
    case ModelStage::Archived:
      return {};
  }
  return {};
}

std::expected<ModelStage, MlError> parse_model_stage(std::string_view text) {
  const std::optional<std::string> lower = core::unicode_to_lower(text);
  // Text that cannot be lower-cased gets the same refusal as an unknown stage.
  if (lower) {
    if (*lower == "dev" || *lower == "development") return ModelStage::Development;
    if (*lower == "staging") return ModelStage::Staging;
    if (*lower == "prod" || *lower == "production") return ModelStage::Production;
    if (*lower == "archived") return ModelStage::Archived;
  }
  return std::unexpected(
      MlError::invalid_input("unknown model stage: expected development|staging|production|archived"));
}

// Builds the refusal's target list while searching, and drops it on a match. Development to
// Production matches neither entry and ends with (valid: ["Staging", "Archived"]); from Archived
// the list is []. No stage lists itself, so Staging to Staging is refused as well.
std::optional<MlError> check_stage_transition(ModelStage from, ModelStage to) {
  const std::span<const ModelStage> allowed = allowed_stage_transitions(from);
  std::string targets = "[";
  for (ModelStage stage : allowed) {
    if (stage == to) return std::nullopt;
    // A size above 1 means a target already follows the opening bracket.
    if (targets.size() > 1) targets += ", ";
    targets += '"';
    targets += stage_name(stage);
    targets += '"';
  }
  targets += ']';
  std::string message = "invalid stage transition: ";
  message += stage_name(from);
  message += " -> ";
  message += stage_name(to);
  message += " (valid: " + targets + ")";
  return MlError::invalid_input(std::move(message));
}

MlError model_not_found(std::string_view name) {
  return MlError::invalid_input("model '" + std::string(name) + "' not found in registry");
}

MlError model_version_not_found(std::string_view name, std::uint32_t version) {
  return MlError::invalid_input("model '" + std::string(name) + "' version " + std::to_string(version) +
                                " not found");
}

ModelRegistry::ModelRegistry() : backend_(std::make_unique<InMemoryRegistryBackend>()) {}

// The back end must not be null: the forwarding methods dereference it unchecked.
ModelRegistry::ModelRegistry(std::unique_ptr<RegistryBackend> backend) : backend_(std::move(backend)) {}

std::expected<std::vector<ModelEntry>, MlError> ModelRegistry::compare_versions(std::string_view name) {
  auto versions = backend_->list_versions(name);
  if (!versions) return std::unexpected(std::move(versions.error()));
  std::vector<ModelEntry> out;
  out.reserve(versions->size());
  for (std::uint32_t version : *versions) {
    auto entry = backend_->get(name, version);
    // One failed lookup discards the entries gathered so far, so a caller never gets a partial
    // list.
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace rudivir::ml
