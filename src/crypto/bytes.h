// Byte views taken by the crypto functions: any contiguous run of bytes, or text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace rudivir::crypto {

using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace rudivir::crypto
