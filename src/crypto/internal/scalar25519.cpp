#include "crypto/internal/scalar25519.h"

#include <array>
#include <cstring>

namespace rudivir::crypto::internal {
namespace {

using u128 = unsigned __int128;
using Limbs4 = std::array<std::uint64_t, 4>;
using Limbs5 = std::array<std::uint64_t, 5>;

constexpr Limbs4 kOrder = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL};

// floor(2^512 / L), the Barrett constant, by long division at compile time.
constexpr Limbs5 barrett_mu() {
  // Remainder and quotient of the bits of 2^512 taken from the top.
  std::array<std::uint64_t, 5> rem{};
  Limbs5 q{};
  for (int bit = 512; bit >= 0; --bit) {
    // rem = 2 * rem + (bit == 512)
    for (int i = 4; i > 0; --i) rem[i] = (rem[i] << 1) | (rem[i - 1] >> 63);
    rem[0] = (rem[0] << 1) | (bit == 512 ? 1 : 0);
    // rem >= L ?
    bool ge = rem[4] != 0;
    if (!ge) {
      ge = true;
      for (int i = 3; i >= 0; --i) {
        if (rem[i] != kOrder[i]) {
          ge = rem[i] > kOrder[i];
          break;
        }
      }
    }
    if (ge) {
      std::uint64_t borrow = 0;
      for (int i = 0; i < 5; ++i) {
        const std::uint64_t sub = (i < 4 ? kOrder[i] : 0);
        const u128 d = u128(rem[i]) - sub - borrow;
        rem[i] = static_cast<std::uint64_t>(d);
        borrow = static_cast<std::uint64_t>(d >> 64) & 1;
      }
      if (bit < 320) q[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }
  return q;
}

constexpr Limbs5 kMu = barrett_mu();

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian hosts only, as the rest of the build assumes
}

// r -= L when r >= L; r has five limbs, the fifth small.
bool subtract_order_if_above(Limbs5& r) {
  if (r[4] == 0) {
    for (int i = 3; i >= 0; --i) {
      if (r[i] != kOrder[i]) {
        if (r[i] < kOrder[i]) return false;
        break;
      }
    }
  }
  std::uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t sub = i < 4 ? kOrder[i] : 0;
    const u128 d = u128(r[i]) - sub - borrow;
    r[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  return true;
}

}  // namespace

bool scalar_is_canonical(const std::uint8_t* s) {
  for (int i = 3; i >= 0; --i) {
    const std::uint64_t w = load64(s + 8 * i);
    if (w != kOrder[i]) return w < kOrder[i];
  }
  return false;  // equal to L
}

void scalar_reduce_wide(std::uint8_t* out, const std::uint8_t* wide) {
  std::uint64_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = load64(wide + 8 * i);
  // Barrett reduction with base 2^64 and k = 4: q = floor(floor(x / b^3) * mu / b^5)
  // is at most two below floor(x / L), so r = x - q L needs at most two corrections.
  std::uint64_t prod[10] = {};
  for (int i = 0; i < 5; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 5; ++j) {
      const u128 t = u128(x[3 + i]) * kMu[j] + prod[i + j] + carry;
      prod[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    prod[i + 5] = carry;
  }
  const std::uint64_t* q = prod + 5;  // five limbs
  // q * L modulo b^5
  std::uint64_t ql[5] = {};
  for (int i = 0; i < 5; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; i + j < 5 && j < 4; ++j) {
      const u128 t = u128(q[i]) * kOrder[j] + ql[i + j] + carry;
      ql[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    if (i + 4 < 5) ql[i + 4] += carry;
  }
  Limbs5 r;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const u128 d = u128(x[i]) - ql[i] - borrow;
    r[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  // A final borrow is the wrap modulo b^5, which the true remainder (below 3L) never needs.
  while (subtract_order_if_above(r)) {
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(r[i] >> (8 * j));
}

void scalar_signed_radix16(std::int8_t* digits, const std::uint8_t* s) {
  for (int i = 0; i < 32; ++i) {
    digits[2 * i] = static_cast<std::int8_t>(s[i] & 15);
    digits[2 * i + 1] = static_cast<std::int8_t>(s[i] >> 4);
  }
  int carry = 0;
  for (int i = 0; i < 63; ++i) {
    int d = digits[i] + carry;
    carry = (d + 8) >> 4;
    digits[i] = static_cast<std::int8_t>(d - (carry << 4));
  }
  digits[63] = static_cast<std::int8_t>(digits[63] + carry);
}

void scalar_naf5(std::int8_t* digits, const std::uint8_t* s) {
  std::uint8_t bytes[40] = {};
  std::memcpy(bytes, s, 32);
  std::memset(digits, 0, 256);
  auto bits_at = [&bytes](int pos) {  // the five bits from position `pos` up
    const unsigned pair = bytes[pos / 8] | (unsigned(bytes[pos / 8 + 1]) << 8);
    return static_cast<int>((pair >> (pos % 8)) & 31);
  };
  int carry = 0;
  int pos = 0;
  while (pos < 256) {
    const int window = bits_at(pos);
    if (((window & 1) + carry) != 1) {
      // Even at this position: a zero digit, and the carry moves up when both were one.
      carry = ((window & 1) + carry) >> 1;
      ++pos;
      continue;
    }
    int value = window + carry;
    if (value >= 16) {
      value -= 32;
      carry = 1;
    } else {
      carry = 0;
    }
    digits[pos] = static_cast<std::int8_t>(value);
    pos += 5;
  }
}

}  // namespace rudivir::crypto::internal
