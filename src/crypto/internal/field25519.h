// Arithmetic modulo p = 2^255 - 19 for the Ed25519 verifier: five 51-bit limbs with
// 128-bit products. Products, squares and differences come out carried (limbs just
// above 2^51 at most); a sum is not carried, so its limbs stay below 2^53 when it adds
// up to three carried values. Multiplication takes limbs below 2^54, the subtrahend of a
// difference limbs below 2^53. Nothing here runs in constant time: the verifier only
// handles public data.
#pragma once

#include <cstdint>

namespace rudivir::crypto::internal {

struct Fe {
  std::uint64_t v[5];
};

namespace fe_detail {
inline constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;
using u128 = unsigned __int128;

// Carries the limbs down to 51 bits each (the top carry wraps around times 19); the
// result is below 2^255 + a little, not necessarily below p.
inline constexpr Fe carry(std::uint64_t a0, std::uint64_t a1, std::uint64_t a2, std::uint64_t a3,
                std::uint64_t a4) {
  a1 += a0 >> 51;
  a0 &= kMask51;
  a2 += a1 >> 51;
  a1 &= kMask51;
  a3 += a2 >> 51;
  a2 &= kMask51;
  a4 += a3 >> 51;
  a3 &= kMask51;
  a0 += 19 * (a4 >> 51);
  a4 &= kMask51;
  a1 += a0 >> 51;
  a0 &= kMask51;
  return Fe{{a0, a1, a2, a3, a4}};
}

inline constexpr Fe carry_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += static_cast<std::uint64_t>(r0 >> 51);
  r2 += static_cast<std::uint64_t>(r1 >> 51);
  r3 += static_cast<std::uint64_t>(r2 >> 51);
  r4 += static_cast<std::uint64_t>(r3 >> 51);
  std::uint64_t a0 = static_cast<std::uint64_t>(r0) & kMask51;
  std::uint64_t a1 = static_cast<std::uint64_t>(r1) & kMask51;
  const std::uint64_t a2 = static_cast<std::uint64_t>(r2) & kMask51;
  const std::uint64_t a3 = static_cast<std::uint64_t>(r3) & kMask51;
  const std::uint64_t a4 = static_cast<std::uint64_t>(r4) & kMask51;
  a0 += 19 * static_cast<std::uint64_t>(r4 >> 51);
  a1 += a0 >> 51;
  a0 &= kMask51;
  return Fe{{a0, a1, a2, a3, a4}};
}
}  // namespace fe_detail

inline constexpr Fe fe_zero() { return Fe{{0, 0, 0, 0, 0}}; }
inline constexpr Fe fe_one() { return Fe{{1, 0, 0, 0, 0}}; }
inline constexpr Fe fe_small(std::uint64_t n) { return Fe{{n, 0, 0, 0, 0}}; }

inline constexpr Fe fe_add(const Fe& a, const Fe& b) {
  return Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a - b, computed as a + 4p - b so no limb goes below zero (limbs of b are below 2^53,
// those of 4p just below).
inline constexpr Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t k4p0 = 0x1fffffffffffb4;  // 4 * (2^51 - 19)
  constexpr std::uint64_t k4p = 0x1ffffffffffffc;   // 4 * (2^51 - 1)
  return fe_detail::carry(a.v[0] + k4p0 - b.v[0], a.v[1] + k4p - b.v[1], a.v[2] + k4p - b.v[2],
                          a.v[3] + k4p - b.v[3], a.v[4] + k4p - b.v[4]);
}

inline constexpr Fe fe_neg(const Fe& a) { return fe_sub(fe_zero(), a); }

inline constexpr Fe fe_mul(const Fe& a, const Fe& b) {
  using fe_detail::u128;
  const std::uint64_t b1_19 = 19 * b.v[1], b2_19 = 19 * b.v[2], b3_19 = 19 * b.v[3],
                      b4_19 = 19 * b.v[4];
  const u128 r0 = u128(a.v[0]) * b.v[0] + u128(a.v[1]) * b4_19 + u128(a.v[2]) * b3_19 +
                  u128(a.v[3]) * b2_19 + u128(a.v[4]) * b1_19;
  const u128 r1 = u128(a.v[0]) * b.v[1] + u128(a.v[1]) * b.v[0] + u128(a.v[2]) * b4_19 +
                  u128(a.v[3]) * b3_19 + u128(a.v[4]) * b2_19;
  const u128 r2 = u128(a.v[0]) * b.v[2] + u128(a.v[1]) * b.v[1] + u128(a.v[2]) * b.v[0] +
                  u128(a.v[3]) * b4_19 + u128(a.v[4]) * b3_19;
  const u128 r3 = u128(a.v[0]) * b.v[3] + u128(a.v[1]) * b.v[2] + u128(a.v[2]) * b.v[1] +
                  u128(a.v[3]) * b.v[0] + u128(a.v[4]) * b4_19;
  const u128 r4 = u128(a.v[0]) * b.v[4] + u128(a.v[1]) * b.v[3] + u128(a.v[2]) * b.v[2] +
                  u128(a.v[3]) * b.v[1] + u128(a.v[4]) * b.v[0];
  return fe_detail::carry_wide(r0, r1, r2, r3, r4);
}

inline constexpr Fe fe_sq(const Fe& a) {
  using fe_detail::u128;
  const std::uint64_t d0 = 2 * a.v[0], d1 = 2 * a.v[1], d3_19 = 2 * 19 * a.v[3];
  const std::uint64_t a3_19 = 19 * a.v[3], a4_19 = 19 * a.v[4];
  const u128 r0 = u128(a.v[0]) * a.v[0] + u128(d1) * a4_19 + u128(2 * a.v[2]) * a3_19;
  const u128 r1 = u128(d0) * a.v[1] + u128(2 * a.v[2]) * a4_19 + u128(a.v[3]) * a3_19;
  const u128 r2 = u128(d0) * a.v[2] + u128(a.v[1]) * a.v[1] + u128(d3_19) * a.v[4];
  const u128 r3 = u128(d0) * a.v[3] + u128(d1) * a.v[2] + u128(a.v[4]) * a4_19;
  const u128 r4 = u128(d0) * a.v[4] + u128(d1) * a.v[3] + u128(a.v[2]) * a.v[2];
  return fe_detail::carry_wide(r0, r1, r2, r3, r4);
}

// a^(2^n)
inline constexpr Fe fe_sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

// Loads 32 little-endian bytes, ignoring the top bit (the x sign of a point encoding).
// The value may be up to 2^255 - 1, that is not reduced below p.
inline constexpr Fe fe_from_bytes(const std::uint8_t* s) {
  auto load = [s](int at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | s[at + i];
    return v;
  };
  const std::uint64_t w0 = load(0), w1 = load(8), w2 = load(16), w3 = load(24);
  using fe_detail::kMask51;
  return Fe{{w0 & kMask51, ((w0 >> 51) | (w1 << 13)) & kMask51, ((w1 >> 38) | (w2 << 26)) & kMask51,
             ((w2 >> 25) | (w3 << 39)) & kMask51, (w3 >> 12) & kMask51}};
}

// The unique representative below p, as 32 little-endian bytes (top bit clear).
inline constexpr void fe_to_bytes(std::uint8_t* out, const Fe& a) {
  using fe_detail::kMask51;
  Fe t = fe_detail::carry(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]);
  // Now t < 2^255 + 2^13 or so; t >= p exactly when t + 19 carries past bit 255.
  std::uint64_t q = (t.v[0] + 19) >> 51;
  q = (t.v[1] + q) >> 51;
  q = (t.v[2] + q) >> 51;
  q = (t.v[3] + q) >> 51;
  q = (t.v[4] + q) >> 51;
  // Subtract q * p: add 19 q and drop bit 255.
  t.v[0] += 19 * q;
  t.v[1] += t.v[0] >> 51;
  t.v[0] &= kMask51;
  t.v[2] += t.v[1] >> 51;
  t.v[1] &= kMask51;
  t.v[3] += t.v[2] >> 51;
  t.v[2] &= kMask51;
  t.v[4] += t.v[3] >> 51;
  t.v[3] &= kMask51;
  t.v[4] &= kMask51;
  const std::uint64_t w[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38),
                              (t.v[2] >> 26) | (t.v[3] << 25), (t.v[3] >> 39) | (t.v[4] << 12)};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
}

// a^(2^250 - 1), the shared head of the inversion and square-root exponents; `a11` gets a^11.
inline constexpr Fe fe_pow_2_250_1(const Fe& a, Fe& a11) {
  const Fe a2 = fe_sq(a);
  const Fe a9 = fe_mul(fe_sq_n(a2, 2), a);
  a11 = fe_mul(a9, a2);
  const Fe e5 = fe_mul(fe_sq(a11), a9);                // 2^5 - 1
  const Fe e10 = fe_mul(fe_sq_n(e5, 5), e5);           // 2^10 - 1
  const Fe e20 = fe_mul(fe_sq_n(e10, 10), e10);        // 2^20 - 1
  const Fe e40 = fe_mul(fe_sq_n(e20, 20), e20);        // 2^40 - 1
  const Fe e50 = fe_mul(fe_sq_n(e40, 10), e10);        // 2^50 - 1
  const Fe e100 = fe_mul(fe_sq_n(e50, 50), e50);       // 2^100 - 1
  const Fe e200 = fe_mul(fe_sq_n(e100, 100), e100);    // 2^200 - 1
  return fe_mul(fe_sq_n(e200, 50), e50);               // 2^250 - 1
}

// a^(p - 2) = a^-1 (zero for zero).
inline constexpr Fe fe_invert(const Fe& a) {
  Fe a11;
  const Fe t = fe_pow_2_250_1(a, a11);
  return fe_mul(fe_sq_n(t, 5), a11);  // (2^250 - 1) * 2^5 + 11 = p - 2
}

// a^((p - 5) / 8) = a^(2^252 - 3), the exponent of the square root of a fraction.
inline constexpr Fe fe_pow_p58(const Fe& a) {
  Fe a11;
  const Fe t = fe_pow_2_250_1(a, a11);
  return fe_mul(fe_sq_n(t, 2), a);
}

inline constexpr bool fe_equal(const Fe& a, const Fe& b) {
  std::uint8_t x[32], y[32];
  fe_to_bytes(x, a);
  fe_to_bytes(y, b);
  for (int i = 0; i < 32; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

inline constexpr bool fe_is_zero(const Fe& a) { return fe_equal(a, fe_zero()); }

// The low bit of the reduced value: the "sign" of x in a point encoding.
inline constexpr int fe_is_odd(const Fe& a) {
  std::uint8_t x[32];
  fe_to_bytes(x, a);
  return x[0] & 1;
}

}  // namespace rudivir::crypto::internal
