// Cryptographically secure random bytes from OpenSSL's seeded generator.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/error.h"

namespace rudivir::crypto {

// Fills `out`; fails (Backend) only when the generator cannot be seeded.
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out);
std::expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t count);

}  // namespace rudivir::crypto
