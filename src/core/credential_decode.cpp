/*
 * Finds a zero byte by two substring searches, without decoding or allocating anything.
 */
#include "core/credential_decode.h"

namespace rudivir::core {

bool contains_nul_or_encoded_nul(std::string_view raw) noexcept {
  return raw.find('\0') != std::string_view::npos ||
         raw.find("%00") != std::string_view::npos;
}

}  // namespace rudivir::core
