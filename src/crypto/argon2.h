// Argon2 password hashing (RFC 9106) over libargon2: the raw hash of a password under
// explicit settings. Encoding and reading PHC strings is left to the callers.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/error.h"

namespace rudivir::crypto {

enum class Argon2Variant { Argon2d, Argon2i, Argon2id };

struct Argon2Params {
  Argon2Variant variant = Argon2Variant::Argon2id;
  std::uint32_t version = 0x13;       // 0x10 or 0x13
  std::uint32_t memory_kib = 19456;
  std::uint32_t passes = 2;
  std::uint32_t parallelism = 1;
  std::uint32_t output_len = 32;
};

// The hash of `password` with `salt`; InvalidLength or Backend with libargon2's own text
// for settings it refuses (a salt under 8 bytes, memory below 8 KiB per lane, ...).
std::expected<std::vector<std::uint8_t>, CryptoError> argon2_hash(const Argon2Params& params,
                                                                 ByteView password,
                                                                 ByteView salt);

}  // namespace rudivir::crypto
