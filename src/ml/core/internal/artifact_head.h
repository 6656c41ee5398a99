// The model-artifact file up to its last field's count: the whole file is this
// followed by the model's bytes, so a writer can send those from where they lie.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ml/core/artifact.h"

namespace rudivir::ml::internal {

// The first 8 bytes: the magic bytes and the format version, with their errors.
std::expected<void, MlError> check_artifact_preamble(std::span<const std::uint8_t> file);

std::vector<std::uint8_t> encode_artifact_head(const ModelArtifact& artifact);

// What a prefix of a file says before the model's bytes: the artifact without them, and
// where they lie. Any error (a prefix too short among them) is the whole file's to judge.
struct ArtifactHead {
  ModelArtifact artifact;
  std::uint64_t model_offset = 0;
  std::uint64_t model_size = 0;
};
std::expected<ArtifactHead, MlError> decode_artifact_head(std::span<const std::uint8_t> prefix);

}  // namespace rudivir::ml::internal
