// The model-artifact file: "TMLF", format version 1 (u32), then one ModelArtifact
// in a fixed-width little-endian encoding (integers and floats at their width,
// texts, byte strings and lists as a u64 count then the items, optional values as
// a 0/1 byte then the value). The estimator travels inside as opaque bytes, held
// in an immutable shared buffer: copies of an artifact (into a registry, out of
// it) share one buffer, and none can change what another holds.
//
// save_artifact writes a temporary file (".tmp" + 6 random characters, created
// exclusively with mode 0600, never through a symbolic link) beside the target,
// flushes it to stable storage, renames it over the target and flushes the
// directory, so a reader sees the old file or the new one, never a part, and a
// crash after success keeps the new one. load_artifact reads regular files only,
// refuses files over 256 MiB before reading them and never trusts a count for
// memory it has not read; the file is read once, into one buffer that then holds the
// model's bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/value.h"
#include "ml/core/error.h"
#include "ml/core/model_bytes.h"

namespace rudivir::ml {

struct TrainingMetadata {
  std::uint64_t n_samples = 0;
  std::uint64_t n_features = 0;
  double fit_time_secs = 0.0;
  std::optional<std::uint64_t> n_iterations;
  std::optional<std::vector<double>> feature_importances;
  std::optional<std::vector<std::string>> feature_names;

  friend bool operator==(const TrainingMetadata&, const TrainingMetadata&) = default;
};

struct ModelArtifact {
  std::string algorithm_name;
  std::uint32_t version = 0;
  TrainingMetadata metadata;
  ModelBytes model_bytes;

  friend bool operator==(const ModelArtifact&, const ModelArtifact&) = default;
};

inline constexpr std::uint32_t kArtifactFormatVersion = 1;
inline constexpr std::uint64_t kMaxArtifactBytes = 268'435'456;

// The whole file: header and payload, sized exactly before it is written.
std::vector<std::uint8_t> encode_artifact(const ModelArtifact& artifact);
// The file's bytes back to a record (header checks included); bytes after the
// record are ignored.
std::expected<ModelArtifact, MlError> decode_artifact(std::span<const std::uint8_t> file);

std::expected<void, MlError> save_artifact(const ModelArtifact& artifact, const std::filesystem::path& path);
std::expected<ModelArtifact, MlError> load_artifact(const std::filesystem::path& path);
// The same for `name` of the directory `dir_fd`, never through a link (an Io
// error of ELOOP), decoded from the descriptor opened.
std::expected<ModelArtifact, MlError> load_artifact_at(int dir_fd, const char* name);

// The structured form (a mapping keyed by field name, or a list of the fields in
// order) that the model registry receives from Python. Failures are Serialization
// errors with the texts "missing field `n_samples`", "invalid type: string \"x\",
// expected u64", "invalid length 2, expected struct TrainingMetadata with 6 elements".
std::expected<TrainingMetadata, MlError> training_metadata_from_value(const core::Value& value);
std::expected<ModelArtifact, MlError> model_artifact_from_value(const core::Value& value);

}  // namespace rudivir::ml
