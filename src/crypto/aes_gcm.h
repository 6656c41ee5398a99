// AES-256-GCM authenticated encryption (NIST SP 800-38D) with a 12-byte nonce and a
// 16-byte tag appended to the ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/error.h"

namespace rudivir::crypto {

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// The ciphertext followed by the tag. InvalidLength for a key other than 32 bytes or a
// nonce other than 12.
std::expected<std::vector<std::uint8_t>, CryptoError> aes256_gcm_encrypt(ByteView key,
                                                                        ByteView nonce,
                                                                        ByteView aad,
                                                                        ByteView plaintext);
// Takes ciphertext then tag. AuthenticationFailed when the tag does not verify, when the
// input is shorter than a tag, or for a wrong key, nonce or aad; no plaintext is returned
// then.
std::expected<std::vector<std::uint8_t>, CryptoError> aes256_gcm_decrypt(ByteView key,
                                                                        ByteView nonce,
                                                                        ByteView aad,
                                                                        ByteView sealed);

}  // namespace rudivir::crypto
