// The model registry: fitted models kept by name, each registration a new
// version with a lifecycle stage and a set of tags. ModelRegistry checks
// nothing itself and forwards to one RegistryBackend chosen at construction: in
// memory by default (in_memory_registry.h) or a directory of model files
// (fs_registry.h). Refusals are InvalidInput errors, file failures Io errors;
// a failed operation changes nothing.
//
//   ModelRegistry registry;                       // in memory
//   auto v = registry.register_model("churn", artifact);
//   registry.set_stage("churn", *v, ModelStage::Staging);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/core/artifact.h"
#include "ml/core/error.h"
#include "ml/engine/onnx_export.h"

namespace rudivir::ml {

enum class ModelStage : std::uint8_t { Development = 0, Staging = 1, Production = 2, Archived = 3 };

// "Development", "Staging", "Production", "Archived".
std::string_view stage_name(ModelStage stage) noexcept;

// The stages a version in `from` may move to, in the order refusals list them.
std::span<const ModelStage> allowed_stage_transitions(ModelStage from) noexcept;

// Lower-cased (full Unicode, no trimming): "dev"/"development", "staging",
// "prod"/"production", "archived"; anything else is refused with
// "unknown model stage: expected development|staging|production|archived".
std::expected<ModelStage, MlError> parse_model_stage(std::string_view text);

// Nothing when `to` is allowed from `from`, else the refusal
// `invalid stage transition: A -> B (valid: ["X", "Y"])`.
std::optional<MlError> check_stage_transition(ModelStage from, ModelStage to);

struct ModelEntry {
  std::uint32_t version = 0;
  ModelStage stage = ModelStage::Development;
  std::set<std::string> tags;
  ModelArtifact artifact;

  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

class RegistryBackend {
 public:
  virtual ~RegistryBackend() = default;

  virtual std::expected<std::uint32_t, MlError> register_model(std::string_view name,
                                                               const ModelArtifact& artifact) = 0;
  // Without a version, the latest one.
  virtual std::expected<ModelEntry, MlError> get(std::string_view name, std::optional<std::uint32_t> version) = 0;
  // (name, version) per model with at least one version, ascending by name. Never fails.
  virtual std::vector<std::pair<std::string, std::uint32_t>> list() = 0;
  virtual std::expected<void, MlError> delete_version(std::string_view name, std::uint32_t version) = 0;
  virtual std::expected<std::vector<std::uint32_t>, MlError> list_versions(std::string_view name) = 0;
  virtual std::expected<void, MlError> set_stage(std::string_view name, std::uint32_t version,
                                                 ModelStage stage) = 0;
  // The highest version in that stage, or nothing.
  virtual std::expected<std::optional<ModelEntry>, MlError> get_by_stage(std::string_view name,
                                                                        ModelStage stage) = 0;
  virtual std::expected<void, MlError> add_tag(std::string_view name, std::uint32_t version,
                                               std::string_view tag) = 0;
  virtual std::expected<void, MlError> remove_tag(std::string_view name, std::uint32_t version,
                                                  std::string_view tag) = 0;
};

class ModelRegistry {
 public:
  // An in-memory store.
  ModelRegistry();
  explicit ModelRegistry(std::unique_ptr<RegistryBackend> backend);

  std::expected<std::uint32_t, MlError> register_model(std::string_view name, const ModelArtifact& artifact) {
    return backend_->register_model(name, artifact);
  }
  std::expected<ModelEntry, MlError> get(std::string_view name, std::optional<std::uint32_t> version = std::nullopt) {
    return backend_->get(name, version);
  }
  std::vector<std::pair<std::string, std::uint32_t>> list() { return backend_->list(); }
  std::expected<void, MlError> delete_version(std::string_view name, std::uint32_t version) {
    return backend_->delete_version(name, version);
  }
  std::expected<std::vector<std::uint32_t>, MlError> list_versions(std::string_view name) {
    return backend_->list_versions(name);
  }
  std::expected<void, MlError> set_stage(std::string_view name, std::uint32_t version, ModelStage stage) {
    return backend_->set_stage(name, version, stage);
  }
  std::expected<std::optional<ModelEntry>, MlError> get_by_stage(std::string_view name, ModelStage stage) {
    return backend_->get_by_stage(name, stage);
  }
  std::expected<void, MlError> add_tag(std::string_view name, std::uint32_t version, std::string_view tag) {
    return backend_->add_tag(name, version, tag);
  }
  std::expected<void, MlError> remove_tag(std::string_view name, std::uint32_t version, std::string_view tag) {
    return backend_->remove_tag(name, version, tag);
  }

  // Every version's entry, ascending; the first failure ends it.
  std::expected<std::vector<ModelEntry>, MlError> compare_versions(std::string_view name);

  // The version (the latest without one) exported as export_artifact_to_onnx
  // does; the lookup's errors come back unchanged.
  std::expected<OnnxMetadata, MlError> export_to_onnx(std::string_view name, std::optional<std::uint32_t> version,
                                                      std::int64_t opset_version, std::string_view output_path,
                                                      const std::vector<std::string>& allowed_roots);

  RegistryBackend& backend() noexcept { return *backend_; }

 private:
  std::unique_ptr<RegistryBackend> backend_;
};

// The registry's shared refusal texts.
MlError model_not_found(std::string_view name);
MlError model_version_not_found(std::string_view name, std::uint32_t version);

}  // namespace rudivir::ml
