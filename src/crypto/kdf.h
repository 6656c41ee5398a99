// Key derivation: scrypt (passphrase-based) and HKDF-SHA256.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/error.h"

namespace rudivir::crypto {

// scrypt with N = 2^log_n; the memory bound is raised to what N and r need.
std::expected<std::vector<std::uint8_t>, CryptoError> scrypt(ByteView passphrase, ByteView salt, unsigned log_n,
                                                             unsigned r, unsigned p, std::size_t length);

// HKDF-SHA256 (extract then expand); an empty salt is the all-zero salt of RFC 5869.
std::expected<std::vector<std::uint8_t>, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info,
                                                                  std::size_t length);

}  // namespace rudivir::crypto
