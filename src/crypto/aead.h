// ChaCha20-Poly1305 (RFC 8439) with a 32-byte key, a 12-byte nonce and no associated data.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/error.h"

namespace rudivir::crypto {

inline constexpr std::size_t kChaChaPolyTagSize = 16;

// Ciphertext followed by the 16-byte tag.
std::expected<std::vector<std::uint8_t>, CryptoError> chacha20poly1305_seal(ByteView key, ByteView nonce,
                                                                            ByteView plaintext);
// BadSignature when the tag does not verify.
std::expected<std::vector<std::uint8_t>, CryptoError> chacha20poly1305_open(ByteView key, ByteView nonce,
                                                                            ByteView sealed);

}  // namespace rudivir::crypto
