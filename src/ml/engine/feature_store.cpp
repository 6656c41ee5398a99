/*
 * Puts shape checks and event logging in front of a replaceable storage backend, and supplies the
 * error texts backends share. A save is checked here before the backend sees it, whereas load and
 * delete pass their arguments straight on and leave missing names or versions to the backend.
 * Events are written after the backend has succeeded, so a refused call returns its error without
 * one. Metadata can also be written out as JSON, independently of a store.
 */
#include "ml/engine/feature_store.h"

#include <fmt/format.h>

#include "core/json_writer.h"
#include "core/log.h"
#include "ml/engine/in_memory_feature_store.h"

namespace rudivir::ml {
namespace {

constexpr std::string_view kTarget = "rudivir_ml::engine::feature_store";

std::string quoted_name(std::string_view name) { return "feature set '" + std::string(name) + "'"; }

}  // namespace

MlError feature_set_missing(std::string_view name) {
  return MlError::invalid_input(quoted_name(name) + " does not exist");
}
MlError feature_set_empty(std::string_view name) { return MlError::invalid_input(quoted_name(name) + " has no versions"); }
MlError feature_version_missing(std::string_view name, std::uint64_t version) {
  return MlError::invalid_input(quoted_name(name) + " version " + std::to_string(version) + " does not exist");
}
MlError feature_version_exists(std::string_view name, std::uint64_t version) {
  return MlError::invalid_input(quoted_name(name) + " version " + std::to_string(version) + " already exists");
}
MlError feature_versions_exhausted(std::string_view name) {
  // The number is the largest 64-bit unsigned value; one more would wrap to 0 and break the
  // ascending order of versions.
  return MlError::invalid_input(quoted_name(name) + " has no version number left after 18446744073709551615");
}

FeatureStore::FeatureStore() : backend_(std::make_unique<InMemoryFeatureStoreBackend>()) {}

// Takes ownership. The pointer must not be null, since the methods dereference it without a check.
FeatureStore::FeatureStore(std::unique_ptr<FeatureStoreBackend> backend) : backend_(std::move(backend)) {}

std::expected<std::uint64_t, MlError> FeatureStore::save(std::string_view name, MatrixView features,
                                                         const FeatureMetadata& metadata,
                                                         std::optional<std::uint64_t> version) {
  if (name.empty()) return std::unexpected(MlError::invalid_input("feature set name must not be empty"));
  // The metadata must describe the matrix it is stored with. For a matrix of 100 rows and 3
  // columns, a row_count of 99 is refused with the shapes (99, 3) and (100, 3).
  if (metadata.row_count != features.rows || metadata.col_count != features.cols) {
    return std::unexpected(
        MlError::dimension_mismatch(fmt::format("({}, {})", metadata.row_count, metadata.col_count),
                                    fmt::format("({}, {})", features.rows, features.cols)));
  }
  // col_count already equals the matrix width here, so this ties the name list to both.
  if (metadata.feature_names.size() != features.cols) {
    return std::unexpected(MlError::dimension_mismatch(fmt::format("{} feature names", features.cols),
                                                       fmt::format("{} feature names", metadata.feature_names.size())));
  }
  auto stored = backend_->save(name, features, metadata, version);
  if (!stored) return stored;
  // Logs the number the backend returned, because version may be empty when the backend is to
  // choose.
  RUDIVIR_LOG(core::LogLevel::Info, kTarget, "feature_store.save", {"feature_set", name}, {"version", *stored},
              {"rows", features.rows}, {"cols", features.cols});
  return stored;
}

std::expected<LoadedFeatures, MlError> FeatureStore::load(std::string_view name, std::optional<std::uint64_t> version) {
  auto loaded = backend_->load(name, version);
  if (!loaded) return loaded;
  // The loaded pair holds no version number, so the event can name one only if the caller asked
  // for it.
  if (version) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "feature_store.load", {"feature_set", name}, {"version", *version},
                {"rows", loaded->first.rows}, {"cols", loaded->first.cols});
  } else {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "feature_store.load", {"feature_set", name},
                {"rows", loaded->first.rows}, {"cols", loaded->first.cols});
  }
  return loaded;
}

std::expected<void, MlError> FeatureStore::delete_features(std::string_view name,
                                                           std::optional<std::uint64_t> version) {
  auto deleted = backend_->delete_features(name, version);
  if (!deleted) return deleted;
  // An event without a version stands for the removal of the whole feature set.
  if (version) {
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "feature_store.delete", {"feature_set", name}, {"version", *version});
  } else {
    RUDIVIR_LOG(core::LogLevel::Info, kTarget, "feature_store.delete", {"feature_set", name});
  }
  return {};
}

std::expected<std::string, MlError> feature_metadata_json(const FeatureMetadata& metadata) {
  // Checked before the cast to unsigned below, where -1 would turn into 18446744073709551615.
  if (metadata.created_at.secs < 0) {
    return std::unexpected(MlError::serialization("SystemTime must be later than UNIX_EPOCH"));
  }
  std::string out;
  core::JsonWriter w(out, /*pretty=*/true);
  w.begin_object();
  w.key("feature_names");
  w.begin_array();
  for (const std::string& name : metadata.feature_names) w.string(name);
  w.end_array();
  w.key("created_at");
  w.begin_object();
  w.key("secs_since_epoch");
  w.u64(static_cast<std::uint64_t>(metadata.created_at.secs));
  w.key("nanos_since_epoch");
  w.u64(metadata.created_at.nanos);
  w.end_object();
  w.key("row_count");
  w.u64(metadata.row_count);
  w.key("col_count");
  w.u64(metadata.col_count);
  w.key("source");
  // The key is written either way, so a reader finds the same set of keys in each record and tells
  // an absent source by null.
  if (metadata.source) {
    w.string(*metadata.source);
  } else {
    w.null();
  }
  w.key("pipeline_hash");
  if (metadata.pipeline_hash) {
    w.string(*metadata.pipeline_hash);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

}  // namespace rudivir::ml
