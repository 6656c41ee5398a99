// The feature store: named, versioned feature matrices with a metadata record.
// FeatureStore checks a save's name and shapes, forwards every call to one
// FeatureStoreBackend (in memory by default, or a directory: fs_feature_store.h)
// and logs "feature_store.*" events (target rudivir_ml::engine::feature_store)
// after each successful save, load and delete. Every save makes a new version:
// the caller's, or one above the highest stored (1 for a new name).
//
//   FeatureStore store;
//   auto v = store.save("prices", x.view(), metadata);   // 1
//   auto [matrix, meta] = *store.load("prices");         // the highest version
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/feature_metadata.h"
#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

using FeatureMetadata = core::FeatureMetadata;

struct FeatureSetInfo {
  std::string name;
  std::uint64_t version = 0;
  FeatureMetadata metadata;

  friend bool operator==(const FeatureSetInfo&, const FeatureSetInfo&) = default;
};

using LoadedFeatures = std::pair<Matrix, FeatureMetadata>;

class FeatureStoreBackend {
 public:
  virtual ~FeatureStoreBackend() = default;

  virtual std::expected<std::uint64_t, MlError> save(std::string_view name, MatrixView features,
                                                     const FeatureMetadata& metadata,
                                                     std::optional<std::uint64_t> version) = 0;
  virtual std::expected<LoadedFeatures, MlError> load(std::string_view name, std::optional<std::uint64_t> version) = 0;
  // Names ascending by bytes, each name's versions ascending. Never fails.
  virtual std::vector<FeatureSetInfo> list() = 0;
  // Without a version, every version of the name.
  virtual std::expected<void, MlError> delete_features(std::string_view name,
                                                       std::optional<std::uint64_t> version) = 0;
  virtual std::expected<std::optional<std::uint64_t>, MlError> latest_version(std::string_view name) = 0;
};

class FeatureStore {
 public:
  // An in-memory store.
  FeatureStore();
  explicit FeatureStore(std::unique_ptr<FeatureStoreBackend> backend);

  std::expected<std::uint64_t, MlError> save(std::string_view name, MatrixView features,
                                             const FeatureMetadata& metadata,
                                             std::optional<std::uint64_t> version = std::nullopt);
  std::expected<LoadedFeatures, MlError> load(std::string_view name,
                                              std::optional<std::uint64_t> version = std::nullopt);
  std::vector<FeatureSetInfo> list() { return backend_->list(); }
  std::expected<void, MlError> delete_features(std::string_view name,
                                               std::optional<std::uint64_t> version = std::nullopt);
  std::expected<std::optional<std::uint64_t>, MlError> latest_version(std::string_view name) {
    return backend_->latest_version(name);
  }

  FeatureStoreBackend& backend() noexcept { return *backend_; }

 private:
  std::unique_ptr<FeatureStoreBackend> backend_;
};

// The metadata as pretty JSON (two-space indents, absent options as null, no
// final newline). A time before the epoch cannot be written: Serialization.
std::expected<std::string, MlError> feature_metadata_json(const FeatureMetadata& metadata);

// The back ends' refusal texts.
MlError feature_set_missing(std::string_view name);
MlError feature_set_empty(std::string_view name);
MlError feature_version_missing(std::string_view name, std::uint64_t version);
MlError feature_version_exists(std::string_view name, std::uint64_t version);
MlError feature_versions_exhausted(std::string_view name);

}  // namespace rudivir::ml
