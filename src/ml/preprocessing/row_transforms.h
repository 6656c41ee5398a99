// The stateless transforms: Normalizer scales each row by its L1, L2 or max norm,
// Binarizer thresholds each value. Neither learns anything nor fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class NormKind : std::uint8_t { L1 = 0, L2 = 1, Max = 2 };

// "l1", "l2", "max"; any other text (case matters) gives nothing.
std::optional<NormKind> norm_kind_from_text(std::string_view text);

struct Normalizer {
  NormKind norm = NormKind::L2;

  // A row whose norm is not above 0 (all zeros, or a NaN norm) passes unchanged;
  // no finiteness check is made.
  Matrix transform(MatrixView x) const;
  // The same, written row-major into out (rows x cols doubles, any prior contents).
  void transform_into(MatrixView x, double* out) const;
};

struct Binarizer {
  double threshold = 0.0;

  // 1.0 where x > threshold (strictly), else 0.0; NaN gives 0.0.
  Matrix transform(MatrixView x) const;
  // The same, written row-major into out (rows x cols doubles, any prior contents).
  void transform_into(MatrixView x, double* out) const;
};

}  // namespace rudivir::ml
