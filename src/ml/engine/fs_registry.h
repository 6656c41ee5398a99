// FsRegistryBackend: the registry in a directory. Each model is a directory
// <root>/<name>/ holding, per version, the model file <version>.tmlf and its
// sidecar <version>.meta.json ({"stage": ..., "tags": [...]}). Nothing is kept
// in memory but the root, so every registry opened on the directory sees the
// same models; the existence of <version>.tmlf is what makes a version.
//
// Writes are whole-file replacements through flushed temporary files (a fresh
// version's sidecar, which reads the same when lost, is not waited for; the
// directory is flushed once per registration); a model file is published without
// replacing anything, and a version number found taken (another process) makes
// the registration take the next one. One mutex per root, shared by the
// process's registries, spans each registration and each read-modify-write of a
// sidecar, and a flock on the model directory's .lock file spans each
// read-modify-write, each removal and a registration's renames, for registries
// of other processes. Version numbers come from the files
// present, so a deleted highest number is handed out again. Model names must be
// one plain path component and are refused before any file work. Model
// directories are opened from a descriptor of the root kept from the open, never
// through a link: a link in the root is refused by every operation and is no
// model to list. Version files are opened and read from the model directory's
// descriptor, never through a link: a link named like a version file is no
// version. A call waits at most internal::kLockWait for the root's mutex and the
// model directory's lock together (then "directory is locked by another call of
// this process" or "... by another process").
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include "ml/engine/model_registry.h"

namespace rudivir::ml {

class UniqueFd;

namespace internal {
class FileLock;
class DirectoryMutex;
}  // namespace internal

struct FsVersionMeta {
  std::string stage = "Development";
  std::vector<std::string> tags;  // in the order added, no duplicates

  friend bool operator==(const FsVersionMeta&, const FsVersionMeta&) = default;
};

// The sidecar's text: two-space indents, no final newline.
std::string fs_version_meta_text(const FsVersionMeta& meta);
// A sidecar that is not an object with both keys (or has one twice) is nothing.
std::optional<FsVersionMeta> parse_fs_version_meta(std::string_view text);

class FsRegistryBackend final : public RegistryBackend {
 public:
  // Creates the root and its missing parents.
  static std::expected<std::unique_ptr<FsRegistryBackend>, MlError> open(std::filesystem::path root);
  ~FsRegistryBackend() override;

  const std::filesystem::path& root() const noexcept { return root_; }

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
  FsRegistryBackend(std::filesystem::path root, int root_fd, std::shared_ptr<internal::DirectoryMutex> mutex);

  // A descriptor of the model's directory, opened from the root's without
  // following a link (a link is refused); `missing` when there is none.
  std::expected<int, MlError> open_model_dir(std::string_view name, const MlError& missing) const;
  // The lock file of a model directory, held across each read-modify-write of
  // its files beside the mutex, for registries of other processes.
  // The model directory's file lock, waited for `wait` (what the process's mutex left).
  std::expected<internal::FileLock, MlError> lock_model_dir(int dir_fd, std::string_view name,
                                                            std::chrono::milliseconds wait) const;
  MlError locked_in_process(std::string_view name) const;
  template <typename Change>
  std::expected<void, MlError> update_sidecar(std::string_view name, std::uint32_t version, Change&& change);

  std::filesystem::path root_;
  std::unique_ptr<UniqueFd> root_fd_;
  std::shared_ptr<internal::DirectoryMutex> mutex_;
};

}  // namespace rudivir::ml
