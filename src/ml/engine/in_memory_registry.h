// InMemoryRegistryBackend: the default registry store. One ordered map of
// models behind one mutex; version numbers of a name grow by one per
// registration and are never reused, even after deletes (a model record, once
// made, stays). Copies of it share the same map.
#pragma once

#include <memory>

#include "ml/engine/model_registry.h"

namespace rudivir::ml {

namespace internal {
struct InMemoryModels;
}  // namespace internal

class InMemoryRegistryBackend final : public RegistryBackend {
 public:
  InMemoryRegistryBackend();
  ~InMemoryRegistryBackend() override;
  InMemoryRegistryBackend(const InMemoryRegistryBackend&) = default;

  std::expected<std::uint32_t, MlError> register_model(std::string_view name, const ModelArtifact& artifact) override;
  std::expected<ModelEntry, MlError> get(std::string_view name, std::optional<std::uint32_t> version) override;
  std::vector<std::pair<std::string, std::uint32_t>> list() override;
  std::expected<void, MlError> delete_version(std::string_view name, std::uint32_t version) override;
  std::expected<std::vector<std::uint32_t>, MlError> list_versions(std::string_view name) override;
  std::expected<void, MlError> set_stage(std::string_view name, std::uint32_t version, ModelStage stage) override;
  std::expected<std::optional<ModelEntry>, MlError> get_by_stage(std::string_view name, ModelStage stage) override;
  std::expected<void, MlError> add_tag(std::string_view name, std::uint32_t version, std::string_view tag) override;
  std::expected<void, MlError> remove_tag(std::string_view name, std::uint32_t version,
                                          std::string_view tag) override;

 private:
  std::shared_ptr<internal::InMemoryModels> models_;
};

}  // namespace rudivir::ml
