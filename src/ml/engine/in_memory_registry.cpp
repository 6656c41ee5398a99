/*
 * Keeps registered models in process memory, each with a record of its versions and the last
 * number handed out. Registration draws the next number and stores the artifact in the first stage
 * without tags; stage and tag changes and deletions then go through one helper that locks, finds
 * the version and runs the change. Lookups build their result under the same lock. A record
 * outlives its versions, so a model whose versions are all deleted is still known, and its
 * numbering goes on.
 */
#include "ml/engine/in_memory_registry.h"

#include <limits>
#include <map>
#include <type_traits>

#include "ml/engine/internal/poison_mutex.h"

namespace rudivir::ml {
namespace internal {

struct StoredVersion {
  ModelArtifact artifact;
  std::set<std::string> tags;
  ModelStage stage = ModelStage::Development;
};

struct ModelRecord {
  // Kept apart from the map because deletion can remove the highest key: after registering 1 to 3
  // and deleting 3, this stays 3 and the next version is 4. Zero means nothing has been registered
  // yet.
  std::uint32_t latest = 0;  // never decreases, never reused
  std::map<std::uint32_t, StoredVersion> versions;
};

struct InMemoryModels {
  PoisonMutex mutex;
  std::map<std::string, ModelRecord, std::less<>> models;  // guarded by mutex
};

}  // namespace internal

namespace {

MlError poisoned() {
  return MlError::invalid_input(std::string("registry lock poisoned: ") + internal::kPoisonedLockDetail);
}

ModelEntry entry_of(std::uint32_t version, const internal::StoredVersion& stored) {
  return {version, stored.stage, stored.tags, stored.artifact};
}

// Runs `body` on the version under the lock, after the two existence checks.
template <typename Body>
auto with_version(internal::InMemoryModels& state, std::string_view name, std::uint32_t version, Body&& body)
    -> std::expected<std::invoke_result_t<Body, internal::ModelRecord&, internal::StoredVersion&>, MlError> {
  // The guard lives until body has returned, so the references passed to it stay valid and its
  // check and change are one step. Body must not call back into the registry, which would take the
  // same mutex again.
  internal::PoisonGuard guard(state.mutex);
  if (guard.poisoned()) return std::unexpected(poisoned());
  auto model = state.models.find(name);
  if (model == state.models.end()) return std::unexpected(model_not_found(name));
  auto stored = model->second.versions.find(version);
  if (stored == model->second.versions.end()) return std::unexpected(model_version_not_found(name, version));
  // A void call cannot be used to build the expected result, so that case runs the body and
  // returns an empty success.
  if constexpr (std::is_void_v<std::invoke_result_t<Body, internal::ModelRecord&, internal::StoredVersion&>>) {
    body(model->second, stored->second);
    return {};
  } else {
    return body(model->second, stored->second);
  }
}

}  // namespace

InMemoryRegistryBackend::InMemoryRegistryBackend() : models_(std::make_shared<internal::InMemoryModels>()) {}

InMemoryRegistryBackend::~InMemoryRegistryBackend() = default;

std::expected<std::uint32_t, MlError> InMemoryRegistryBackend::register_model(std::string_view name,
                                                                              const ModelArtifact& artifact) {
  internal::PoisonGuard guard(models_->mutex);
  if (guard.poisoned()) return std::unexpected(poisoned());
  auto model = models_->models.find(name);
  // Tested before the increment below, which would otherwise wrap 4294967295 to 0 and start
  // handing out old numbers.
  if (model != models_->models.end() && model->second.latest == std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(MlError::invalid_input("model '" + std::string(name) +
                                                  "' has used every version number (4294967295)"));
  }
  if (model == models_->models.end()) model = models_->models.emplace(std::string(name), internal::ModelRecord{}).first;
  // A fresh record holds 0, so the first version is 1. The number was never used before, so the
  // emplace below cannot meet an existing key.
  const std::uint32_t version = ++model->second.latest;
  model->second.versions.emplace(version, internal::StoredVersion{artifact, {}, ModelStage::Development});
  return version;
}

std::expected<ModelEntry, MlError> InMemoryRegistryBackend::get(std::string_view name,
                                                                std::optional<std::uint32_t> version) {
  internal::PoisonGuard guard(models_->mutex);
  if (guard.poisoned()) return std::unexpected(poisoned());
  auto model = models_->models.find(name);
  if (model == models_->models.end()) return std::unexpected(model_not_found(name));
  // Without a version the latest number handed out is looked up, even when
  // that version has been deleted since.
  const std::uint32_t wanted = version.value_or(model->second.latest);
  auto stored = model->second.versions.find(wanted);
  if (stored == model->second.versions.end()) return std::unexpected(model_version_not_found(name, wanted));
  return entry_of(wanted, stored->second);
}

std::vector<std::pair<std::string, std::uint32_t>> InMemoryRegistryBackend::list() {
  // Reads on even when an earlier holder failed.
  internal::PoisonGuard guard(models_->mutex);
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& [name, record] : models_->models) {
    // A model with no versions left is skipped though its record remains. The number reported is
    // the last one handed out, matching what get looks up without a version: with 1 and 2 left
    // after deleting 3, it is still 3.
    if (!record.versions.empty()) out.emplace_back(name, record.latest);
  }
  return out;
}

std::expected<void, MlError> InMemoryRegistryBackend::delete_version(std::string_view name, std::uint32_t version) {
  // Only the version is erased, not the record, even when it was the last one; erasing the record
  // would restart the numbering at 1. The stored reference dangles after the erase, so the body
  // leaves it unnamed.
  return with_version(*models_, name, version,
                      [&](internal::ModelRecord& record, internal::StoredVersion&) { record.versions.erase(version); });
}

std::expected<std::vector<std::uint32_t>, MlError> InMemoryRegistryBackend::list_versions(std::string_view name) {
  internal::PoisonGuard guard(models_->mutex);
  if (guard.poisoned()) return std::unexpected(poisoned());
  auto model = models_->models.find(name);
  if (model == models_->models.end()) return std::unexpected(model_not_found(name));
  // Ascending, as the map is ordered. It is empty, not an error, for a model whose versions have
  // all been deleted.
  std::vector<std::uint32_t> out;
  out.reserve(model->second.versions.size());
  for (const auto& [version, stored] : model->second.versions) out.push_back(version);
  return out;
}

std::expected<void, MlError> InMemoryRegistryBackend::set_stage(std::string_view name, std::uint32_t version,
                                                                ModelStage stage) {
  // The body's own refusal travels as the helper's value, so there are two layers to unwrap: the
  // outer error means a poisoned lock or a missing model or version, the inner one a refused
  // transition.
  auto result = with_version(*models_, name, version,
                             [&](internal::ModelRecord&, internal::StoredVersion& stored) -> std::optional<MlError> {
                               // The check reads the current stage under the same lock as the
                               // assignment, so of two concurrent changes the second is judged
                               // against the first one's result. Other versions are left alone, so
                               // several may share a stage.
                               if (auto refused = check_stage_transition(stored.stage, stage)) return refused;
                               stored.stage = stage;
                               return std::nullopt;
                             });
  if (!result) return std::unexpected(std::move(result.error()));
  if (*result) return std::unexpected(std::move(**result));
  return {};
}

std::expected<std::optional<ModelEntry>, MlError> InMemoryRegistryBackend::get_by_stage(std::string_view name,
                                                                                       ModelStage stage) {
  internal::PoisonGuard guard(models_->mutex);
  if (guard.poisoned()) return std::unexpected(poisoned());
  auto model = models_->models.find(name);
  if (model == models_->models.end()) return std::unexpected(model_not_found(name));
  const auto& versions = model->second.versions;
  // Walks from the highest version down, so when versions 2 and 5 are both in the stage, 5 is
  // returned.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (it->second.stage == stage) return std::optional<ModelEntry>(entry_of(it->first, it->second));
  }
  // No version in the stage is a successful empty answer; only an unknown model name is an error.
  return std::optional<ModelEntry>();
}

std::expected<void, MlError> InMemoryRegistryBackend::add_tag(std::string_view name, std::uint32_t version,
                                                              std::string_view tag) {
  return with_version(*models_, name, version, [&](internal::ModelRecord&, internal::StoredVersion& stored) {
    // The set ignores a tag it already holds, so adding one twice succeeds and changes nothing.
    stored.tags.emplace(tag);
  });
}

std::expected<void, MlError> InMemoryRegistryBackend::remove_tag(std::string_view name, std::uint32_t version,
                                                                 std::string_view tag) {
  return with_version(*models_, name, version, [&](internal::ModelRecord&, internal::StoredVersion& stored) {
    // The set's default comparator takes only std::string keys, hence the conversion. Removing an
    // absent tag succeeds too.
    stored.tags.erase(std::string(tag));
  });
}

}  // namespace rudivir::ml
