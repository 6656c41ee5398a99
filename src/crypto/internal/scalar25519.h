// Scalars modulo the Ed25519 group order L = 2^252 + 27742317777372353535851937790883648493,
// as 32 little-endian bytes, and their recodings for point multiplication.
#pragma once

#include <cstdint>

namespace rudivir::crypto::internal {

// Whether the 32 little-endian bytes are below L.
bool scalar_is_canonical(const std::uint8_t* s);

// out = the 64 little-endian bytes of `wide` (a SHA-512 digest) modulo L.
void scalar_reduce_wide(std::uint8_t* out, const std::uint8_t* wide);

// 64 digits in [-8, 8] with s = sum digits[i] * 16^i, for s below 2^255.
void scalar_signed_radix16(std::int8_t* digits, const std::uint8_t* s);

// Width-5 non-adjacent form: 256 digits, each zero or odd in [-15, 15], no two non-zero
// digits within five positions, s = sum digits[i] * 2^i, for s below 2^253.
void scalar_naf5(std::int8_t* digits, const std::uint8_t* s);

}  // namespace rudivir::crypto::internal
