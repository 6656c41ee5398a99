// FsFeatureStoreBackend: the feature store in a directory. Each version is a
// directory <root>/<name>/v<version>/ holding features.bin ("TMLF_V01", rows and
// columns as u64 little-endian, then the values row by row as binary64
// little-endian) and metadata.json (the metadata's pretty JSON form).
//
// A version is built whole in a hidden directory <name>/.v<N>.tmp-<random>,
// flushed, and renamed to v<N> without replacing anything, so a crash leaves
// either no version or a complete one. The writer holds a lock on the hidden
// directory until the rename; opening a store removes every such directory that
// no writer holds (a save killed half way), logged at INFO as
// "feature_store.abandoned_save_removed". A features.bin is at most 256 MiB
// (the model file's cap): a larger matrix is refused by save, a larger file by
// load, before anything is read; a number found taken on disk is refused
// for a version the caller chose and passed over for an automatic one. The
// index of names and versions is read once at open and then changed only by
// this object's saves and deletes, under one mutex. Names are one plain path
// component ("", ".", "..", names with "/" or NUL are refused before any file
// work). Every name is opened from a descriptor of the root kept from the open,
// each level from the one above, never through a link: a link in the root or in
// a feature set's directory is not indexed and is refused by every operation,
// and removals go relative to the opened directories. A version whose
// metadata.json gives another shape than its features.bin fails to load as a
// damaged one.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "ml/engine/feature_store.h"

namespace rudivir::ml {

class UniqueFd;

namespace internal {
struct FsFeatureIndex;
}  // namespace internal

class FsFeatureStoreBackend final : public FeatureStoreBackend {
 public:
  // Creates the directory and its missing parents, then indexes it.
  static std::expected<std::unique_ptr<FsFeatureStoreBackend>, MlError> open(std::filesystem::path root);
  ~FsFeatureStoreBackend() override;

  // <root>/<name>/v<version>
  static std::filesystem::path version_dir(const std::filesystem::path& root, std::string_view name,
                                           std::uint64_t version);
  const std::filesystem::path& root() const noexcept { return root_; }

  std::expected<std::uint64_t, MlError> save(std::string_view name, MatrixView features,
                                             const FeatureMetadata& metadata,
                                             std::optional<std::uint64_t> version) override;
  std::expected<LoadedFeatures, MlError> load(std::string_view name, std::optional<std::uint64_t> version) override;
  std::vector<FeatureSetInfo> list() override;
  std::expected<void, MlError> delete_features(std::string_view name, std::optional<std::uint64_t> version) override;
  std::expected<std::optional<std::uint64_t>, MlError> latest_version(std::string_view name) override;

 private:
  FsFeatureStoreBackend(std::filesystem::path root, int root_fd, std::unique_ptr<internal::FsFeatureIndex> index);

  // Descriptors of <name> and <name>/v<version>, each opened from the one above
  // without following a link (a link is refused).
  std::expected<int, MlError> open_set_dir(std::string_view name) const;
  std::expected<int, MlError> open_version_dir(std::string_view name, std::uint64_t version) const;

  std::filesystem::path root_;
  std::unique_ptr<UniqueFd> root_fd_;
  std::unique_ptr<internal::FsFeatureIndex> index_;
};

// The features.bin image of a matrix, and a matrix back from one.
std::vector<std::uint8_t> encode_feature_file(MatrixView features);
std::expected<Matrix, MlError> decode_feature_file(std::span<const std::uint8_t> file);

}  // namespace rudivir::ml
