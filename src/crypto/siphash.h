// SipHash keyed 64-bit hashes, for fingerprints and keyed hash tables.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/bytes.h"

namespace rudivir::crypto {

using SipHashKey = std::array<std::uint8_t, 16>;

// SipHash-1-3 (one compression round, three finalisation rounds) of `data`: the 8-byte tag
// read as a little-endian integer.
std::uint64_t siphash13(const SipHashKey& key, ByteView data);
inline std::uint64_t siphash13(const SipHashKey& key, std::string_view data) {
  return siphash13(key, as_bytes(data));
}

// SipHash-1-3 with its 128-bit tag (the 16 bytes as the algorithm outputs them).
std::array<std::uint8_t, 16> siphash13_128(const SipHashKey& key, ByteView data);

// SipHash-c-d with any round counts (SipHash-2-4 is the original definition).
std::uint64_t siphash(const SipHashKey& key, ByteView data, unsigned c_rounds,
                      unsigned d_rounds);

}  // namespace rudivir::crypto
