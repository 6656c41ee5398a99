// ONNX export: writes a model description as an ONNX-shaped JSON document (no
// operator nodes and no weights in this version) to a file confined to a list of
// allowed directories. Every check runs before anything is created: the target
// is the canonical form of the nearest existing ancestor of its directory, then
// the missing plain components and the file name (a link already at the target
// is resolved and judged too), and it must lie under a canonical allowed root.
// The directories are then walked from "/" without following links, the missing
// ones made, and the document written through a flushed temporary file renamed
// over the name (a link there is replaced, never followed).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ml/core/artifact.h"
#include "ml/core/error.h"

namespace rudivir::ml {

using OnnxAttribute = std::variant<double, std::vector<std::int64_t>, std::vector<double>, std::string>;

struct OnnxNode {
  std::string op_type;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::unordered_map<std::string, OnnxAttribute> attributes;
};

struct OnnxValueInfo {
  std::string name;
  std::string elem_type;
  std::vector<std::int64_t> shape;
};

struct OnnxTensor {
  std::vector<double> data;
  std::vector<std::int64_t> shape;
};

struct OnnxGraph {
  std::vector<OnnxNode> nodes;
  std::vector<OnnxValueInfo> inputs;
  std::vector<OnnxValueInfo> outputs;
  std::unordered_map<std::string, OnnxTensor> initializers;
};

struct OnnxMetadata {
  std::string model_name;
  std::uint64_t model_version = 0;
  std::string producer;
  std::int64_t opset_version = 0;

  friend bool operator==(const OnnxMetadata&, const OnnxMetadata&) = default;
};

struct OnnxModel {
  OnnxGraph graph;
  OnnxMetadata metadata;

  // Input "X" DOUBLE [-1, n_features], output "output" DOUBLE [-1, 1], version
  // 1, producer "rudivir-ml".
  static OnnxModel metadata_only(std::string_view model_name, std::int64_t n_features, std::int64_t opset_version);
};

inline constexpr std::size_t kOnnxMaxNodes = 65'536;
inline constexpr std::size_t kOnnxMaxInitializerValues = 67'108'864;
inline constexpr std::size_t kOnnxMaxComponentBytes = 255;
inline constexpr std::size_t kOnnxMaxPathBytes = 3'072;

// The document: two-space indents, keys in field order, no final newline.
std::string onnx_document(const OnnxModel& model);

std::expected<OnnxMetadata, MlError> export_to_onnx(const OnnxModel& model, std::int64_t opset_version,
                                                    std::string_view output_path,
                                                    const std::vector<std::string>& allowed_roots);
// The metadata-only model of the artifact's algorithm name and feature count.
std::expected<OnnxMetadata, MlError> export_artifact_to_onnx(const ModelArtifact& artifact,
                                                             std::int64_t opset_version, std::string_view output_path,
                                                             const std::vector<std::string>& allowed_roots);

}  // namespace rudivir::ml
