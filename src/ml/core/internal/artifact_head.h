// The model-artifact file up to its last field's count: the whole file is this
// followed by the model's bytes, so a writer can send those from where they lie.
#pragma once

#include <cstdint>
#include <vector>

#include "ml/core/artifact.h"

namespace rudivir::ml::internal {

std::vector<std::uint8_t> encode_artifact_head(const ModelArtifact& artifact);

}  // namespace rudivir::ml::internal
