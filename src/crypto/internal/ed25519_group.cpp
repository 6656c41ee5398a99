/*
 * Adds, doubles, decodes and encodes curve points, and checks a linear combination by summing it
 * into one point and comparing encodings. The formulas stop at a GeCompleted; to_point finishes it
 * when an addition follows, and to_projective, one multiplication cheaper, when a doubling
 * follows. Tables are filled by repeated addition and then normalised together by to_affine.
 * ge_combination_encodes_to sums the h part first, from the key table or from odd multiples made
 * on the spot, then adds the s part from a base-point table that is built on first use and shared
 * by all threads.
 */
#include "crypto/internal/ed25519_group.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "crypto/internal/scalar25519.h"

namespace rudivir::crypto::internal {
namespace {

// d = -121665 / 121666, 2d, and a square root of -1 (2^((p-1)/4), as 2 is not a square).
constexpr Fe kD = fe_mul(fe_neg(fe_small(121665)), fe_invert(fe_small(121666)));
constexpr Fe kD2 = fe_add(kD, kD);
constexpr Fe kSqrtM1 = [] {
  Fe two11{};
  const Fe t = fe_pow_2_250_1(fe_small(2), two11);
  return fe_mul(fe_sq_n(t, 3), fe_small(8));  // (2^250 - 1) * 8 + 3 = (p - 1) / 4
}();

// An addition's result before its last four multiplications: X = E F, Y = G H, Z = F G,
// T = E H. A doubling that follows needs only X, Y, Z.
struct GeCompleted {
  Fe e, f, g, h;
};

struct GeProjective {
  Fe X, Y, Z;
};

GePoint to_point(const GeCompleted& c) {
  return GePoint{fe_mul(c.e, c.f), fe_mul(c.g, c.h), fe_mul(c.f, c.g), fe_mul(c.e, c.h)};
}

GeProjective to_projective(const GeCompleted& c) {
  return GeProjective{fe_mul(c.e, c.f), fe_mul(c.g, c.h), fe_mul(c.f, c.g)};
}

GeCached to_cached(const GePoint& p) {
  return GeCached{fe_add(p.Y, p.X), fe_sub(p.Y, p.X), p.Z, fe_mul(p.T, kD2)};
}

// p + q, or p - q when `negate`.
GeCompleted add_cached(const GePoint& p, const GeCached& q, bool negate) {
  // Negating q flips the sign of its X and T, so Y + X and Y - X trade places here and F and G
  // trade places in the result; one table entry thus serves both signs.
  const Fe a = fe_mul(fe_sub(p.Y, p.X), negate ? q.y_plus_x : q.y_minus_x);
  const Fe b = fe_mul(fe_add(p.Y, p.X), negate ? q.y_minus_x : q.y_plus_x);
  const Fe c = fe_mul(p.T, q.t2d);
  const Fe zz = fe_mul(p.Z, q.z);
  const Fe d = fe_add(zz, zz);
  return negate ? GeCompleted{fe_sub(b, a), fe_add(d, c), fe_sub(d, c), fe_add(b, a)}
                : GeCompleted{fe_sub(b, a), fe_sub(d, c), fe_add(d, c), fe_add(b, a)};
}

GeCompleted add_affine(const GePoint& p, const GeAffine& q, bool negate) {
  const Fe a = fe_mul(fe_sub(p.Y, p.X), negate ? q.y_plus_x : q.y_minus_x);
  const Fe b = fe_mul(fe_add(p.Y, p.X), negate ? q.y_minus_x : q.y_plus_x);
  const Fe c = fe_mul(p.T, q.xy2d);
  // q has Z = 1, so the product of the two Z values is p.Z itself, one multiplication less than in
  // add_cached.
  const Fe d = fe_add(p.Z, p.Z);
  return negate ? GeCompleted{fe_sub(b, a), fe_add(d, c), fe_sub(d, c), fe_add(b, a)}
                : GeCompleted{fe_sub(b, a), fe_sub(d, c), fe_add(d, c), fe_add(b, a)};
}

GeCompleted double_projective(const GeProjective& p) {
  const Fe a = fe_sq(p.X);
  const Fe b = fe_sq(p.Y);
  const Fe zz = fe_sq(p.Z);
  const Fe c = fe_add(zz, zz);
  const Fe h = fe_add(a, b);
  // This is -2XY, had from a square instead of a multiplication. T is not read here, which is why
  // a run of doublings can leave it out.
  const Fe e = fe_sub(h, fe_sq(fe_add(p.X, p.Y)));
  const Fe g = fe_sub(a, b);
  const Fe f = fe_add(c, g);
  return GeCompleted{e, f, g, h};
}

GeProjective projective_of(const GePoint& p) { return GeProjective{p.X, p.Y, p.Z}; }

// The points with Z = 1, by one inversion for all: prefix products, then a walk back.
void to_affine(const std::vector<GePoint>& points, GeAffine* out) {
  std::vector<Fe> prefix(points.size());
  Fe acc = fe_one();
  for (std::size_t i = 0; i < points.size(); ++i) {
    prefix[i] = acc;
    acc = fe_mul(acc, points[i].Z);
  }
  // At step i below, inv starts as the inverse of Z0 * ... * Zi. With three points, 1/(Z0 Z1 Z2)
  // times prefix[2] = Z0 Z1 gives 1/Z2, and times Z2 it gives 1/(Z0 Z1) for the next step. No Z
  // may be zero, as a single one would turn all the results into zero.
  Fe inv = fe_invert(acc);
  for (std::size_t i = points.size(); i-- > 0;) {
    const Fe z_inv = fe_mul(inv, prefix[i]);
    inv = fe_mul(inv, points[i].Z);
    const Fe x = fe_mul(points[i].X, z_inv);
    const Fe y = fe_mul(points[i].Y, z_inv);
    out[i] = GeAffine{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), kD2)};
  }
}

// Row i holds j * 16^i * B for j = 1..8, with Z = 1: any scalar below 2^256 costs 64
// additions and no doubling.
struct BaseTable {
  GeAffine rows[64][8];
};

std::unique_ptr<BaseTable> build_base_table() {
  auto table = std::make_unique<BaseTable>();
  std::vector<GePoint> points;
  points.reserve(64 * 8);
  GePoint row_base = ge_base();
  for (int i = 0; i < 64; ++i) {
    const GeCached step = to_cached(row_base);
    GePoint q = row_base;
    for (int j = 0; j < 8; ++j) {
      points.push_back(q);
      // The first of these additions adds a point to itself, which the formula handles without a
      // special case.
      if (j < 7) q = to_point(add_cached(q, step, false));
    }
    for (int k = 0; k < 4; ++k) row_base = ge_double(row_base);
  }
  // The points were pushed row by row, so the flat index matches the array: point 19 lands in
  // rows[2][3] and is 4 * 16^2 * B.
  to_affine(points, &table->rows[0][0]);
  return table;
}

const BaseTable& base_table() {
  static const std::unique_ptr<BaseTable> table = build_base_table();
  return *table;
}

}  // namespace

GePoint ge_identity() { return GePoint{fe_zero(), fe_one(), fe_one(), fe_zero()}; }

bool ge_decode(GePoint& out, const std::uint8_t* encoding) {
  // y below p: only the values p .. 2^255 - 1 (top bytes all ones) are not.
  if ((encoding[31] & 0x7f) == 0x7f) {
    bool all_ones = true;
    for (int i = 30; i >= 1 && all_ones; --i) all_ones = encoding[i] == 0xff;
    // p ends in the byte 0xed, so here the low byte decides: 0xec makes y = p - 1 and passes, 0xed
    // makes y = p and fails.
    if (all_ones && encoding[0] >= 0xed) return false;
  }
  const int sign = encoding[31] >> 7;
  const Fe y = fe_from_bytes(encoding);
  const Fe y2 = fe_sq(y);
  // The curve equation solved for x^2 is u / v. The denominator v cannot be zero, because -1/d is
  // not a square.
  const Fe u = fe_sub(y2, fe_one());
  const Fe v = fe_add(fe_mul(kD, y2), fe_one());
  // x = u v^3 (u v^7)^((p-5)/8) is a root of u / v when one exists, up to a factor sqrt(-1).
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe uv3 = fe_mul(u, v3);
  Fe x = fe_mul(uv3, fe_pow_p58(fe_mul(uv3, fe_mul(v3, v))));
  const Fe vx2 = fe_mul(v, fe_sq(x));
  // v x^2 is u times a fourth root of one. A factor 1 means x is already right, -1 is mended by
  // sqrt(-1), and the other two mean that u / v has no root.
  if (!fe_equal(vx2, u)) {
    if (!fe_equal(vx2, fe_neg(u))) return false;
    x = fe_mul(x, kSqrtM1);
  }
  if (fe_is_zero(x)) {
    // Zero is its own negative, so accepting the bit would give one point two encodings.
    if (sign == 1) return false;
  } else if (fe_is_odd(x) != sign) {
    x = fe_neg(x);
  }
  out = GePoint{x, y, fe_one(), fe_mul(x, y)};
  return true;
}

void ge_encode(std::uint8_t* out, const GePoint& p) {
  const Fe z_inv = fe_invert(p.Z);
  const Fe x = fe_mul(p.X, z_inv);
  fe_to_bytes(out, fe_mul(p.Y, z_inv));
  out[31] = static_cast<std::uint8_t>(out[31] | (fe_is_odd(x) << 7));
}

GePoint ge_add(const GePoint& p, const GePoint& q) { return to_point(add_cached(p, to_cached(q), false)); }

GePoint ge_double(const GePoint& p) { return to_point(double_projective(projective_of(p))); }

GePoint ge_negate(const GePoint& p) { return GePoint{fe_neg(p.X), p.Y, p.Z, fe_neg(p.T)}; }

GePoint ge_scalar_mul(const GePoint& p, const std::uint8_t* s) {
  GePoint acc = ge_identity();
  for (int bit = 255; bit >= 0; --bit) {
    acc = ge_double(acc);
    if ((s[bit / 8] >> (bit % 8)) & 1) acc = ge_add(acc, p);
  }
  return acc;
}

const GePoint& ge_base() {
  static const GePoint base = [] {
    std::uint8_t encoding[32];
    encoding[0] = 0x58;  // y = 4/5, x even
    for (int i = 1; i < 32; ++i) encoding[i] = 0x66;
    GePoint b{};
    if (!ge_decode(b, encoding)) std::abort();  // a constant: cannot happen
    return b;
  }();
  return base;
}

bool ge_equal(const GePoint& p, const GePoint& q) {
  // Cross-multiplying compares X/Z and Y/Z without the cost of an inversion.
  return fe_equal(fe_mul(p.X, q.Z), fe_mul(q.X, p.Z)) && fe_equal(fe_mul(p.Y, q.Z), fe_mul(q.Y, p.Z));
}

void ge_build_key_table(GeKeyTable& table, const GePoint& p) {
  std::vector<GePoint> points;
  points.reserve(32 * 8);
  GePoint row_base = p;
  for (int i = 0; i < 32; ++i) {
    const GeCached step = to_cached(row_base);
    GePoint q = row_base;
    for (int j = 0; j < 8; ++j) {
      points.push_back(q);
      if (j < 7) q = to_point(add_cached(q, step, false));
    }
    if (i == 31) break;
    GeProjective r = projective_of(row_base);
    // Eight doublings step the base by 256. Seven skip T; the last goes through to_point because
    // the additions of the next row read it.
    for (int k = 0; k < 7; ++k) r = to_projective(double_projective(r));
    row_base = to_point(double_projective(r));
  }
  to_affine(points, &table.rows[0][0]);
}

bool ge_combination_encodes_to(const std::uint8_t* r, const std::uint8_t* s, const std::uint8_t* h,
                               const GePoint& p, const GeKeyTable* table) {
  GePoint acc;
  if (table != nullptr) {
    std::int8_t digits[64];
    // With h below L the top digit is at most 2 and the others run from -8 to 7, so |digit| - 1
    // stays inside a row of eight. The same holds for s further down.
    scalar_signed_radix16(digits, h);
    acc = ge_identity();
    // The odd positions first, as one sum times 16, then the even ones.
    for (int i = 1; i < 64; i += 2) {
      if (digits[i] != 0)
        acc = to_point(add_affine(acc, table->rows[i / 2][std::abs(digits[i]) - 1], digits[i] < 0));
    }
    // Four doublings multiply the odd sum by 16: digit 5 took row 2, which stands for 256^2 =
    // 16^4, and now counts for 16^5. Digit 4 then uses the same row without that factor.
    GeProjective t = projective_of(acc);
    for (int k = 0; k < 3; ++k) t = to_projective(double_projective(t));
    acc = to_point(double_projective(t));
    for (int i = 0; i < 64; i += 2) {
      if (digits[i] != 0)
        acc = to_point(add_affine(acc, table->rows[i / 2][std::abs(digits[i]) - 1], digits[i] < 0));
    }
  } else {
    std::int8_t naf[256];
    scalar_naf5(naf, h);
    // p, 3p, 5p, ..., 15p
    GeCached odd[8];
    odd[0] = to_cached(p);
    const GeCached twice = to_cached(ge_double(p));
    GePoint multiple = p;
    for (int i = 1; i < 8; ++i) {
      multiple = to_point(add_cached(multiple, twice, false));
      odd[i] = to_cached(multiple);
    }
    // Doubling starts at the highest nonzero digit. For h = 0 there is none, top ends at -1 and
    // acc stays the identity.
    int top = 255;
    while (top >= 0 && naf[top] == 0) --top;
    acc = ge_identity();
    if (top >= 0) {
      GeProjective t{fe_zero(), fe_one(), fe_one()};
      for (int i = top; i >= 0; --i) {
        GeCompleted c = double_projective(t);
        // Nonzero digits are odd, from -15 to 15, so halving finds the entry: -7 gives index 3,
        // which is 7p, and it is subtracted.
        if (naf[i] != 0) c = add_cached(to_point(c), odd[std::abs(naf[i]) / 2], naf[i] < 0);
        // Only the last step needs T, for the base-point additions that follow.
        if (i == 0) {
          acc = to_point(c);
        } else {
          t = to_projective(c);
        }
      }
    }
  }
  std::int8_t digits[64];
  scalar_signed_radix16(digits, s);
  const BaseTable& base = base_table();
  for (int i = 0; i < 64; ++i) {
    if (digits[i] != 0) acc = to_point(add_affine(acc, base.rows[i][std::abs(digits[i]) - 1], digits[i] < 0));
  }
  std::uint8_t encoded[32];
  // Comparing bytes avoids the square root of decoding r. ge_encode writes reduced coordinates, so
  // an r whose y is not below p never matches.
  ge_encode(encoded, acc);
  for (int i = 0; i < 32; ++i)
    if (encoded[i] != r[i]) return false;
  return true;
}

}  // namespace rudivir::crypto::internal
