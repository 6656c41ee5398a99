// How the hashing vectoriser and the TF-IDF weighting scale each row.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "ml/core/error.h"

namespace rudivir::ml {

enum class Norm : std::uint8_t {
  L1 = 0,    // the sum of absolute values becomes 1
  L2 = 1,    // the Euclidean length becomes 1
  None = 2,  // left as it is
};

// "l1", "l2" or "none", compared exactly; anything else is InvalidParameter `norm`
// "expected 'l1', 'l2', or 'none', got '<text>'".
std::expected<Norm, MlError> norm_from_text(std::string_view text);

}  // namespace rudivir::ml
