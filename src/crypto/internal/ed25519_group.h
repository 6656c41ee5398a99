// The Ed25519 group: points of -x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19) in extended
// coordinates (x = X/Z, y = Y/Z, x y = T/Z), their RFC 8032 encoding, and the
// multiplications the verifier needs. Variable time throughout: for public data only.
#pragma once

#include <cstdint>

#include "crypto/internal/field25519.h"

namespace rudivir::crypto::internal {

struct GePoint {  // extended coordinates
  Fe X, Y, Z, T;
};

// A point prepared as the second operand of an addition: (Y + X, Y - X, Z, 2 d T).
struct GeCached {
  Fe y_plus_x, y_minus_x, z, t2d;
};

// A point with Z = 1 prepared for addition: (y + x, y - x, 2 d x y).
struct GeAffine {
  Fe y_plus_x, y_minus_x, xy2d;
};

// Multiples of one point for a signed radix-16 comb: row i holds j * 256^i * P for
// j = 1..8, so a 253-bit scalar costs 64 additions and 4 doublings.
struct GeKeyTable {
  GeAffine rows[32][8];
};

GePoint ge_identity();

// RFC 8032 decoding: false for y not below p, for y with no x on the curve, and for
// x = 0 with the sign bit set.
bool ge_decode(GePoint& out, const std::uint8_t* encoding);
void ge_encode(std::uint8_t* out, const GePoint& p);

GePoint ge_add(const GePoint& p, const GePoint& q);
GePoint ge_double(const GePoint& p);
GePoint ge_negate(const GePoint& p);
// [s] p for a 32-byte little-endian scalar (any value, not reduced).
GePoint ge_scalar_mul(const GePoint& p, const std::uint8_t* s);
// The base point B.
const GePoint& ge_base();
bool ge_equal(const GePoint& p, const GePoint& q);

void ge_build_key_table(GeKeyTable& table, const GePoint& p);

// Whether [s] B + [h] P encodes to the 32 bytes `r`, with s and h below L. The key table,
// when given, holds the multiples of P and replaces the double-and-add over h.
bool ge_combination_encodes_to(const std::uint8_t* r, const std::uint8_t* s,
                               const std::uint8_t* h, const GePoint& p,
                               const GeKeyTable* table);

}  // namespace rudivir::crypto::internal
