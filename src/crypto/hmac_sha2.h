// HMAC over the SHA-2 family (SHA-256, SHA-384, SHA-512), for callers that choose the hash
// at run time (JWS HS256/HS384/HS512).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/bytes.h"

namespace rudivir::crypto {

enum class Sha2 : std::uint8_t { Sha256, Sha384, Sha512 };

// Digest length in bytes: 32, 48 or 64.
constexpr std::size_t sha2_size(Sha2 hash) noexcept {
  return hash == Sha2::Sha256 ? 32 : hash == Sha2::Sha384 ? 48 : 64;
}

// Up to 64 bytes; `size` tells how many are used.
struct Sha2Mac {
  std::array<std::uint8_t, 64> bytes{};
  std::size_t size = 0;
  ByteView view() const noexcept { return {bytes.data(), size}; }
};

// Any key length is allowed, the empty key included (callers that need a floor check it).
Sha2Mac hmac_sha2(Sha2 hash, ByteView key, ByteView data);

}  // namespace rudivir::crypto
