// InMemoryFeatureStoreBackend: the default feature store back end. One ordered
// map of names to their versions behind one mutex; every operation holds it
// throughout, so concurrent automatic saves of one name get distinct versions.
// Copies of the back end share the map.
#pragma once

#include <memory>

#include "ml/engine/feature_store.h"

namespace rudivir::ml {

namespace internal {
struct InMemoryFeatureSets;
}  // namespace internal

class InMemoryFeatureStoreBackend final : public FeatureStoreBackend {
 public:
  InMemoryFeatureStoreBackend();
  ~InMemoryFeatureStoreBackend() override;
  InMemoryFeatureStoreBackend(const InMemoryFeatureStoreBackend&) = default;

  std::expected<std::uint64_t, MlError> save(std::string_view name, MatrixView features,
                                             const FeatureMetadata& metadata,
                                             std::optional<std::uint64_t> version) override;
  std::expected<LoadedFeatures, MlError> load(std::string_view name, std::optional<std::uint64_t> version) override;
  std::vector<FeatureSetInfo> list() override;
  std::expected<void, MlError> delete_features(std::string_view name, std::optional<std::uint64_t> version) override;
  std::expected<std::optional<std::uint64_t>, MlError> latest_version(std::string_view name) override;

 private:
  std::shared_ptr<internal::InMemoryFeatureSets> sets_;
};

}  // namespace rudivir::ml
