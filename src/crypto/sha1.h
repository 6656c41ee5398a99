// SHA-1 and HMAC-SHA-1, kept for the protocols that still prescribe them (HOTP and
// TOTP codes); nothing new should pick SHA-1 for collision resistance.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/bytes.h"

namespace rudivir::crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(ByteView data);
// A key longer than the 64-byte block is hashed first, as HMAC prescribes.
Sha1Digest hmac_sha1(ByteView key, ByteView data);

}  // namespace rudivir::crypto
