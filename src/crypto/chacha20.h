// The raw ChaCha20 stream cipher (RFC 8439 block function, 32-bit counter and
// 96-bit nonce), for known-answer checks of other ChaCha code. Nothing here
// authenticates: use chacha20poly1305_* for encryption.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/error.h"

namespace rudivir::crypto {

// `length` bytes of key stream starting at block `counter`.
std::expected<std::vector<std::uint8_t>, CryptoError> chacha20_keystream(ByteView key, ByteView nonce,
                                                                         std::uint32_t counter, std::size_t length);

}  // namespace rudivir::crypto
