/*
 * Keeps versioned feature matrices in process memory, as a map from name to an ordered map of
 * versions. Each operation takes the shared mutex first and holds it to its return, so finding a
 * set, choosing a number and changing the map are one step. Version order does the rest: the last
 * key is the latest version, which automatic numbering, an unversioned load and the latest-version
 * query all rely on. Nothing is written out, so the sets vanish with the last back end sharing
 * them.
 */
#include "ml/engine/in_memory_feature_store.h"

#include <limits>
#include <map>

#include "ml/engine/internal/poison_mutex.h"

namespace rudivir::ml {
namespace internal {

struct StoredFeatures {
  Matrix matrix;
  FeatureMetadata metadata;
};

struct InMemoryFeatureSets {
  PoisonMutex mutex;
  // A name present has at least one version.
  std::map<std::string, std::map<std::uint64_t, StoredFeatures>, std::less<>> sets;  // guarded by mutex
};

}  // namespace internal

namespace {
MlError poisoned() { return MlError::invalid_input(std::string("lock poisoned: ") + internal::kPoisonedLockDetail); }
}  // namespace

InMemoryFeatureStoreBackend::InMemoryFeatureStoreBackend()
    : sets_(std::make_shared<internal::InMemoryFeatureSets>()) {}

InMemoryFeatureStoreBackend::~InMemoryFeatureStoreBackend() = default;

std::expected<std::uint64_t, MlError> InMemoryFeatureStoreBackend::save(std::string_view name, MatrixView features,
                                                                        const FeatureMetadata& metadata,
                                                                        std::optional<std::uint64_t> version) {
  internal::PoisonGuard guard(sets_->mutex);
  if (guard.poisoned()) return std::unexpected(poisoned());
  auto set = sets_->sets.find(name);
  std::uint64_t chosen = 1;
  // Automatic numbering continues from the highest version present, not from a counter: with 1 and
  // 7 stored the next is 8, and once 7 is deleted it is 2. A name not yet stored starts at 1.
  if (set != sets_->sets.end() && !set->second.empty()) {
    if (version) {
      if (set->second.contains(*version)) return std::unexpected(feature_version_exists(name, *version));
    } else {
      const std::uint64_t highest = set->second.rbegin()->first;
      // Checked before adding one, since the unsigned sum would wrap to 0. An explicit unused
      // version can still be saved then.
      if (highest == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(feature_versions_exhausted(name));
      chosen = highest + 1;
    }
  }
  if (version) chosen = *version;
  // The name is inserted only after the refusals above, so a refused save leaves no empty set
  // behind.
  if (set == sets_->sets.end()) set = sets_->sets.emplace(std::string(name), std::map<std::uint64_t, internal::StoredFeatures>{}).first;
  set->second.emplace(chosen, internal::StoredFeatures{Matrix::copy_of(features), metadata});
  return chosen;
}

std::expected<LoadedFeatures, MlError> InMemoryFeatureStoreBackend::load(std::string_view name,
                                                                         std::optional<std::uint64_t> version) {
  internal::PoisonGuard guard(sets_->mutex);
  if (guard.poisoned()) return std::unexpected(poisoned());
  auto set = sets_->sets.find(name);
  if (set == sets_->sets.end()) return std::unexpected(feature_set_missing(name));
  if (!version) {
    if (set->second.empty()) return std::unexpected(feature_set_empty(name));
    // These are references into the map, so the result is built while the guard still holds off a
    // concurrent delete.
    const auto& [v, stored] = *set->second.rbegin();
    return LoadedFeatures{stored.matrix, stored.metadata};
  }
  auto stored = set->second.find(*version);
  if (stored == set->second.end()) return std::unexpected(feature_version_missing(name, *version));
  return LoadedFeatures{stored->second.matrix, stored->second.metadata};
}

std::vector<FeatureSetInfo> InMemoryFeatureStoreBackend::list() {
  internal::PoisonGuard guard(sets_->mutex);
  // The return type has no room for an error, so the poisoned state is not consulted here. Entries
  // come out ordered by name, then by version.
  std::vector<FeatureSetInfo> out;
  for (const auto& [name, versions] : sets_->sets) {
    for (const auto& [version, stored] : versions) out.push_back({name, version, stored.metadata});
  }
  return out;
}

std::expected<void, MlError> InMemoryFeatureStoreBackend::delete_features(std::string_view name,
                                                                          std::optional<std::uint64_t> version) {
  internal::PoisonGuard guard(sets_->mutex);
  if (guard.poisoned()) return std::unexpected(poisoned());
  auto set = sets_->sets.find(name);
  if (set == sets_->sets.end()) return std::unexpected(feature_set_missing(name));
  if (!version) {
    sets_->sets.erase(set);
    return {};
  }
  if (set->second.erase(*version) == 0) return std::unexpected(feature_version_missing(name, *version));
  // Dropping the name with its last version makes a later load report a missing set, and the next
  // automatic save starts again at 1.
  if (set->second.empty()) sets_->sets.erase(set);
  return {};
}

std::expected<std::optional<std::uint64_t>, MlError> InMemoryFeatureStoreBackend::latest_version(std::string_view name) {
  internal::PoisonGuard guard(sets_->mutex);
  if (guard.poisoned()) return std::unexpected(poisoned());
  auto set = sets_->sets.find(name);
  // An unknown name is a successful empty answer here, whereas load reports it as an error.
  if (set == sets_->sets.end() || set->second.empty()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(set->second.rbegin()->first);
}

}  // namespace rudivir::ml
