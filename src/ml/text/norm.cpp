/*
 * Turns the exact lower-case spellings into Norm values; other text, such as "L2", comes back
 * quoted in an InvalidParameter error.
 */
#include "ml/text/norm.h"

#include <string>

namespace rudivir::ml {

std::expected<Norm, MlError> norm_from_text(std::string_view text) {
  if (text == "l1") return Norm::L1;
  if (text == "l2") return Norm::L2;
  if (text == "none") return Norm::None;
  return std::unexpected(
      MlError::invalid_parameter("norm", "expected 'l1', 'l2', or 'none', got '" + std::string(text) + "'"));
}

}  // namespace rudivir::ml
