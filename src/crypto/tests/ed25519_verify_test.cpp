// The Ed25519 verifier's own arithmetic, checked against definitions written out here and
// against OpenSSL's verification over thousands of generated cases.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/internal/ed25519_group.h"
#include "crypto/internal/openssl_ed25519.h"
#include "crypto/internal/scalar25519.h"
#include "crypto/sha.h"

namespace rudivir::crypto {
namespace {

using namespace internal;
using Bytes32 = std::array<std::uint8_t, 32>;

constexpr Bytes32 kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

Bytes32 bytes32(std::string_view hex) {
  Bytes32 out{};
  EXPECT_TRUE(hex_decode_into(hex, out)) << hex;
  return out;
}

// Little-endian big numbers as byte vectors, by schoolbook, for reference results.
std::vector<std::uint8_t> big_mul(const std::uint8_t* a, std::size_t na, const std::uint8_t* b,
                                  std::size_t nb) {
  std::vector<std::uint32_t> acc(na + nb + 1, 0);
  for (std::size_t i = 0; i < na; ++i)
    for (std::size_t j = 0; j < nb; ++j) acc[i + j] += std::uint32_t(a[i]) * b[j];
  std::vector<std::uint8_t> out(na + nb + 1);
  std::uint32_t carry = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t v = acc[i] + carry;
    out[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  return out;
}

// x mod L, one bit at a time.
Bytes32 reference_mod_order(const std::vector<std::uint8_t>& x) {
  std::array<std::uint8_t, 33> rem{};
  auto at_least_order = [&] {
    if (rem[32] != 0) return true;
    for (int i = 31; i >= 0; --i)
      if (rem[i] != kOrder[i]) return rem[i] > kOrder[i];
    return true;
  };
  for (std::size_t bit = x.size() * 8; bit-- > 0;) {
    int carry = (x[bit / 8] >> (bit % 8)) & 1;
    for (std::size_t i = 0; i < rem.size(); ++i) {
      const int v = rem[i] * 2 + carry;
      rem[i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
    if (at_least_order()) {
      int borrow = 0;
      for (std::size_t i = 0; i < rem.size(); ++i) {
        const int v = rem[i] - (i < 32 ? kOrder[i] : 0) - borrow;
        rem[i] = static_cast<std::uint8_t>(v);
        borrow = v < 0;
      }
    }
  }
  Bytes32 out;
  std::copy(rem.begin(), rem.begin() + 32, out.begin());
  return out;
}

Bytes32 reduce(const std::uint8_t* wide64) {
  Bytes32 out;
  scalar_reduce_wide(out.data(), wide64);
  return out;
}

// (a * b + c) mod L with a, b, c below 2^256.
Bytes32 mul_add(const Bytes32& a, const Bytes32& b, const Bytes32& c) {
  std::vector<std::uint8_t> x = big_mul(a.data(), 32, b.data(), 32);
  int carry = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const int v = x[i] + (i < 32 ? c[i] : 0) + carry;
    x[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  x.resize(64);
  return reduce(x.data());
}

Bytes32 encode(const GePoint& p) {
  Bytes32 out;
  ge_encode(out.data(), p);
  return out;
}

Bytes32 hash_to_scalar(const Bytes32& r, const Bytes32& a, ByteView message) {
  Sha512Hasher hasher;
  const Sha512Digest d = hasher.update(ByteView(r)).update(ByteView(a)).update(message).finish();
  return reduce(d.data());
}

TEST(Ed25519ScalarTest, WideReductionMatchesLongDivision) {
  std::mt19937_64 rng(11);
  std::vector<std::array<std::uint8_t, 64>> inputs;
  std::array<std::uint8_t, 64> edge{};
  inputs.push_back(edge);  // zero
  edge.fill(0xff);
  inputs.push_back(edge);  // 2^512 - 1
  edge.fill(0);
  std::copy(kOrder.begin(), kOrder.end(), edge.begin());
  inputs.push_back(edge);  // L
  edge[0] -= 1;
  inputs.push_back(edge);  // L - 1
  edge[0] += 2;
  inputs.push_back(edge);  // L + 1
  // multiples of L near the top of the range
  for (std::uint8_t m : {std::uint8_t{2}, std::uint8_t{255}}) {
    const std::uint8_t k[1] = {m};
    std::vector<std::uint8_t> x = big_mul(kOrder.data(), 32, k, 1);
    std::array<std::uint8_t, 64> in{};
    std::copy(x.begin(), x.begin() + 33, in.begin());
    inputs.push_back(in);
  }
  for (int i = 0; i < 2000; ++i) {
    std::array<std::uint8_t, 64> in;
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    if (i % 4 == 1) std::fill(in.begin() + 32 + (i % 32), in.end(), 0);  // shorter values
    inputs.push_back(in);
  }
  for (const auto& in : inputs) {
    const Bytes32 got = reduce(in.data());
    ASSERT_EQ(hex_encode(got), hex_encode(reference_mod_order({in.begin(), in.end()})))
        << hex_encode(in);
    EXPECT_TRUE(scalar_is_canonical(got.data()));
  }
}

TEST(Ed25519ScalarTest, CanonicalityIsBelowTheOrder) {
  Bytes32 s = kOrder;
  EXPECT_FALSE(scalar_is_canonical(s.data()));
  s[0] -= 1;
  EXPECT_TRUE(scalar_is_canonical(s.data()));
  s = kOrder;
  s[16] = 1;  // L + 2^128
  EXPECT_FALSE(scalar_is_canonical(s.data()));
  s = kOrder;
  s[31] = 0x0f;  // below L in the top byte
  EXPECT_TRUE(scalar_is_canonical(s.data()));
  EXPECT_FALSE(scalar_is_canonical(Bytes32{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}
                                         .data()));
}

TEST(Ed25519ScalarTest, RecodingsSumBackToTheScalar) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 500; ++round) {
    Bytes32 s;
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    s[31] &= round % 2 ? 0x0f : 0x1f;  // below 2^252 or 2^253
    if (round == 0) s.fill(0);
    std::int8_t radix16[64];
    scalar_signed_radix16(radix16, s.data());
    std::int8_t naf[256];
    scalar_naf5(naf, s.data());
    // Sum both back up in signed 16-bit digits with carries, compare to s.
    auto check = [&](const std::int8_t* digits, int count, int bits_per_digit) {
      std::vector<int> acc(40, 0);
      for (int i = 0; i < count; ++i) {
        const int bit = i * bits_per_digit;
        acc[bit / 8] += digits[i] * (1 << (bit % 8));
      }
      int carry = 0;
      for (int i = 0; i < 40; ++i) {
        const int v = acc[i] + carry;
        const int low = ((v % 256) + 256) % 256;
        carry = (v - low) / 256;
        EXPECT_EQ(low, i < 32 ? s[i] : 0) << "byte " << i << " of " << hex_encode(s);
      }
    };
    check(radix16, 64, 4);
    check(naf, 256, 1);
    for (int i = 0; i < 64; ++i) EXPECT_LE(std::abs(radix16[i]), 8);
    int last = -5;
    for (int i = 0; i < 256; ++i) {
      if (naf[i] == 0) continue;
      EXPECT_EQ(naf[i] % 2 != 0, true);
      EXPECT_LE(std::abs(naf[i]), 15);
      EXPECT_GE(i - last, 5);
      last = i;
    }
  }
}

TEST(Ed25519GroupTest, BasePointOrderAndEncodings) {
  EXPECT_EQ(hex_encode(encode(ge_base())),
            "5866666666666666666666666666666666666666666666666666666666666666");
  EXPECT_TRUE(ge_equal(ge_scalar_mul(ge_base(), kOrder.data()), ge_identity()));
  Bytes32 one{1};
  EXPECT_TRUE(ge_equal(ge_scalar_mul(ge_base(), one.data()), ge_base()));
  // 2B by doubling equals B + B equals [2]B
  Bytes32 two{2};
  EXPECT_TRUE(ge_equal(ge_double(ge_base()), ge_add(ge_base(), ge_base())));
  EXPECT_TRUE(ge_equal(ge_double(ge_base()), ge_scalar_mul(ge_base(), two.data())));
  EXPECT_TRUE(ge_equal(ge_add(ge_base(), ge_negate(ge_base())), ge_identity()));
  // The public key of RFC 8032's first vector is [a]B for its clamped secret scalar.
  auto seed = hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(seed);
  const Sha512Digest h = sha512(ByteView(*seed));
  Bytes32 a;
  std::copy(h.begin(), h.begin() + 32, a.begin());
  a[0] &= 248;
  a[31] = static_cast<std::uint8_t>((a[31] & 127) | 64);
  EXPECT_EQ(hex_encode(encode(ge_scalar_mul(ge_base(), a.data()))),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

// The eight points of order dividing 8, as encodings.
std::vector<Bytes32> small_order_points() {
  const std::string_view hex[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
  };
  std::vector<Bytes32> out;
  for (std::string_view h : hex) out.push_back(bytes32(h));
  return out;
}

TEST(Ed25519GroupTest, DecodingFollowsTheRfc) {
  const Bytes32 eight{8};
  for (const Bytes32& e : small_order_points()) {
    GePoint p;
    ASSERT_TRUE(ge_decode(p, e.data())) << hex_encode(e);
    EXPECT_EQ(encode(p), e);
    EXPECT_TRUE(ge_equal(ge_scalar_mul(p, eight.data()), ge_identity())) << hex_encode(e);
  }
  struct Refused {
    std::string_view hex, why;
  };
  for (const Refused& r : {
           Refused{"0100000000000000000000000000000000000000000000000000000000000080", "x = 0, sign 1"},
           Refused{"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "x = 0, sign 1"},
           Refused{"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "y = p"},
           Refused{"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "y = p + 1"},
           Refused{"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "y = 2^255 - 1"},
           Refused{"0200000000000000000000000000000000000000000000000000000000000000", "off the curve"},
       }) {
    GePoint p;
    EXPECT_FALSE(ge_decode(p, bytes32(r.hex).data())) << r.why;
    EXPECT_FALSE(ed25519_point_decompresses(bytes32(r.hex))) << r.why;
  }
  // Random encodings: what decodes encodes back to the same bytes, about half of the y
  // values have a point, and for some of them 8 times the point has order L.
  std::mt19937_64 rng(3);
  int decoded = 0;
  for (int i = 0; i < 2000; ++i) {
    Bytes32 e;
    for (auto& b : e) b = static_cast<std::uint8_t>(rng());
    GePoint p;
    const bool ok = ge_decode(p, e.data());
    EXPECT_EQ(ok, ed25519_point_decompresses(e));
    if (!ok) continue;
    ++decoded;
    EXPECT_EQ(encode(p), e);
    if (i % 200 == 0) {
      Bytes32 eight_bytes{8};
      const GePoint q = ge_scalar_mul(p, eight_bytes.data());
      EXPECT_TRUE(ge_equal(ge_scalar_mul(q, kOrder.data()), ge_identity())) << hex_encode(e);
    }
  }
  EXPECT_GT(decoded, 850);
  EXPECT_LT(decoded, 1150);
}

// A signing key with its secret scalar, and signatures made with the arithmetic here, for
// keys OpenSSL cannot sign with (a valid key plus a point of small order).
struct TestKey {
  Bytes32 secret;   // clamped scalar a
  Bytes32 prefix;   // the second half of SHA-512(seed)
  Bytes32 public_key;
  GePoint point;
};

TestKey key_from_seed(const Bytes32& seed, const Bytes32* torsion) {
  TestKey k;
  const Sha512Digest h = sha512(ByteView(seed));
  std::copy(h.begin(), h.begin() + 32, k.secret.begin());
  std::copy(h.begin() + 32, h.end(), k.prefix.begin());
  k.secret[0] &= 248;
  k.secret[31] = static_cast<std::uint8_t>((k.secret[31] & 127) | 64);
  k.point = ge_scalar_mul(ge_base(), k.secret.data());
  if (torsion != nullptr) {
    GePoint t;
    EXPECT_TRUE(ge_decode(t, torsion->data()));
    k.point = ge_add(k.point, t);
  }
  k.public_key = encode(k.point);
  return k;
}

std::array<std::uint8_t, 64> sign_here(const TestKey& k, ByteView message, const Bytes32* r_offset) {
  Sha512Hasher hasher;
  const Sha512Digest nonce = hasher.update(ByteView(k.prefix)).update(message).finish();
  const Bytes32 r = reduce(nonce.data());
  GePoint big_r = ge_scalar_mul(ge_base(), r.data());
  if (r_offset != nullptr) {
    GePoint t;
    EXPECT_TRUE(ge_decode(t, r_offset->data()));
    big_r = ge_add(big_r, t);
  }
  const Bytes32 r_bytes = encode(big_r);
  const Bytes32 h = hash_to_scalar(r_bytes, k.public_key, message);
  const Bytes32 s = mul_add(h, k.secret, r);
  std::array<std::uint8_t, 64> sig;
  std::copy(r_bytes.begin(), r_bytes.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  return sig;
}

// The verification equation by both paths of the group code, for keys that decode.
struct PathVerdicts {
  bool plain, table;
};
PathVerdicts verify_by_paths(const Bytes32& public_key, ByteView message, ByteView signature) {
  GePoint a;
  if (!ge_decode(a, public_key.data()) || !scalar_is_canonical(signature.data() + 32)) return {false, false};
  Bytes32 r;
  std::copy(signature.begin(), signature.begin() + 32, r.begin());
  const Bytes32 h = hash_to_scalar(r, public_key, message);
  const GePoint neg = ge_negate(a);
  auto table = std::make_unique<GeKeyTable>();
  ge_build_key_table(*table, neg);
  return {ge_combination_encodes_to(r.data(), signature.data() + 32, h.data(), neg, nullptr),
          ge_combination_encodes_to(r.data(), signature.data() + 32, h.data(), neg, table.get())};
}

bool is_small_order(const Bytes32& e) {
  for (const Bytes32& s : small_order_points())
    if (s == e) return true;
  return false;
}

// Checks one case against OpenSSL: the public verify (twice: its first and its cached
// key path), both group paths, and OpenSSL's verdict must all agree.
void expect_same_verdict(const Bytes32& public_key, ByteView message, ByteView signature, int& accepted,
                         const std::string& what) {
  const bool reference = openssl_ed25519_verify(public_key, message, signature);
  const PathVerdicts paths = verify_by_paths(public_key, message, signature);
  EXPECT_EQ(paths.plain, reference) << what;
  EXPECT_EQ(paths.table, reference) << what;
  if (!is_small_order(public_key)) {
    for (int round = 0; round < 3; ++round) {
      auto verdict = ed25519_verify(public_key, message, signature);
      EXPECT_EQ(verdict.has_value(), reference) << what << " round " << round;
      if (!verdict) {
        EXPECT_EQ(verdict.error().kind, CryptoError::Kind::BadSignature) << what;
      }
    }
  }
  accepted += reference;
}

TEST(Ed25519VerifyTest, SignaturesMadeHereMatchOpenSsl) {
  std::mt19937_64 rng(17);
  for (int i = 0; i < 40; ++i) {
    Bytes32 seed;
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    const TestKey k = key_from_seed(seed, nullptr);
    auto pair = ed25519_from_seed(seed);
    ASSERT_TRUE(pair);
    EXPECT_EQ(k.public_key, pair->public_key);
    std::string message(static_cast<std::size_t>(i * 7), 'q');
    auto theirs = ed25519_sign(seed, message);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(hex_encode(sign_here(k, as_bytes(message), nullptr)), hex_encode(*theirs));
  }
}

TEST(Ed25519VerifyTest, AgreesWithOpenSslOnGeneratedCases) {
  std::mt19937_64 rng(29);
  const std::vector<Bytes32> torsion = small_order_points();
  int accepted = 0, cases = 0;
  auto random_message = [&](std::size_t size) {
    std::vector<std::uint8_t> m(size);
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    return m;
  };
  for (int key_index = 0; key_index < 24; ++key_index) {
    Bytes32 seed;
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    // Keys 0..7 clean, then each small-order point added once, twice over.
    const Bytes32* t = key_index < 8 ? nullptr : &torsion[key_index % 8];
    const TestKey k = key_from_seed(seed, t);
    for (std::size_t size : {0, 1, 64, 1000}) {
      for (int rep = 0; rep < 6; ++rep) {
        const std::vector<std::uint8_t> message = random_message(size);
        const std::string what = "key " + std::to_string(key_index) + " size " + std::to_string(size);
        // R offset by a small-order point for some signatures of torsion keys.
        const Bytes32* r_offset = (t != nullptr && rep % 2 == 1) ? &torsion[rng() % 8] : nullptr;
        const auto sig = sign_here(k, message, r_offset);
        ++cases;
        expect_same_verdict(k.public_key, message, sig, accepted, what + " as signed");

        // One bit flipped in the message, R or S.
        auto flipped = sig;
        flipped[rng() % 64] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        ++cases;
        expect_same_verdict(k.public_key, message, flipped, accepted, what + " flipped signature");
        if (!message.empty()) {
          auto m = message;
          m[rng() % m.size()] ^= 1;
          ++cases;
          expect_same_verdict(k.public_key, m, sig, accepted, what + " flipped message");
        }
        // S + L, and S with its top bits set.
        auto plus_order = sig;
        int carry = 0;
        for (int i = 0; i < 32; ++i) {
          const int v = plus_order[32 + i] + kOrder[i] + carry;
          plus_order[32 + i] = static_cast<std::uint8_t>(v);
          carry = v >> 8;
        }
        ++cases;
        expect_same_verdict(k.public_key, message, plus_order, accepted, what + " S + L");
        auto high = sig;
        high[63] |= static_cast<std::uint8_t>(0x10 << (rng() % 4));
        ++cases;
        expect_same_verdict(k.public_key, message, high, accepted, what + " S high bits");
        // R replaced by a small-order point, with S = h a (so [S]B - [h]A is -[h]T).
        auto small_r = sig;
        const Bytes32& tr = torsion[rng() % 8];
        std::copy(tr.begin(), tr.end(), small_r.begin());
        const Bytes32 h = hash_to_scalar(tr, k.public_key, message);
        const Bytes32 s = mul_add(h, k.secret, Bytes32{});
        std::copy(s.begin(), s.end(), small_r.begin() + 32);
        ++cases;
        expect_same_verdict(k.public_key, message, small_r, accepted, what + " small-order R");
        // R not canonical: y + p for the points with y below 19, here the identity (y = 1).
        auto non_canonical = small_r;
        const Bytes32 identity_plus_p =
            bytes32("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
        std::copy(identity_plus_p.begin(), identity_plus_p.end(), non_canonical.begin());
        ++cases;
        expect_same_verdict(k.public_key, message, non_canonical, accepted, what + " R = p + 1");
      }
    }
  }
  // Both verdicts must be well represented for the comparison to mean something.
  EXPECT_GT(cases, 3000);
  EXPECT_GT(accepted, 300);
  EXPECT_LT(accepted, cases - 1000);
}

TEST(Ed25519VerifyTest, IdentityForgeryAndSmallOrderKeysAreRefusedBeforeTheEquation) {
  // OpenSSL accepts key = identity, R = identity, S = 0 for any message.
  const Bytes32 identity = small_order_points()[0];
  std::array<std::uint8_t, 64> forged{};
  std::copy(identity.begin(), identity.end(), forged.begin());
  EXPECT_TRUE(openssl_ed25519_verify(identity, as_bytes(std::string_view("any")), forged));
  auto verdict = ed25519_verify(identity, std::string_view("any"), forged);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message, "Ed25519 public key has small order");
  // Same order of errors as the key check: a small-order y with x = 0 and the sign bit
  // set is not a point at all.
  auto not_point = ed25519_verify(
      bytes32("0100000000000000000000000000000000000000000000000000000000000080"),
      std::string_view("any"), forged);
  ASSERT_FALSE(not_point);
  EXPECT_EQ(not_point.error().message, "Ed25519 public key is not a curve point");
  auto off_curve = ed25519_verify(
      bytes32("0200000000000000000000000000000000000000000000000000000000000000"),
      std::string_view("any"), forged);
  ASSERT_FALSE(off_curve);
  EXPECT_EQ(off_curve.error().message, "Ed25519 public key is not a curve point");
}

TEST(Ed25519VerifyTest, ManyKeysInTurnKeepTheirVerdicts) {
  // More keys than the per-thread cache holds, visited round-robin and then one key in a
  // row: evictions and table builds must not change any verdict.
  std::vector<Ed25519KeyPair> keys;
  std::vector<Ed25519Signature> sigs;
  for (int i = 0; i < 9; ++i) {
    Bytes32 seed;
    seed.fill(static_cast<std::uint8_t>(i + 1));
    keys.push_back(*ed25519_from_seed(seed));
    sigs.push_back(*ed25519_sign(seed, "message " + std::to_string(i)));
  }
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::size_t j = round % 2 == 0 ? i : (i * 4) % keys.size();
      const std::string message = "message " + std::to_string(j);
      EXPECT_TRUE(ed25519_verify(keys[j].public_key, message, sigs[j]));
      EXPECT_FALSE(ed25519_verify(keys[(j + 1) % keys.size()].public_key, message, sigs[j]));
    }
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ed25519_verify(keys[3].public_key, std::string("message 3"), sigs[3]));
}

TEST(Ed25519VerifyTest, ThreadsVerifyWithTheirOwnCaches) {
  // The shared base table is built by whichever thread comes first; each thread keeps its
  // own key cache and hasher.
  std::vector<Ed25519KeyPair> keys;
  std::vector<Ed25519Signature> sigs;
  for (int i = 0; i < 3; ++i) {
    Bytes32 seed;
    seed.fill(static_cast<std::uint8_t>(40 + i));
    keys.push_back(*ed25519_from_seed(seed));
    sigs.push_back(*ed25519_sign(seed, "shared " + std::to_string(i)));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 30; ++round) {
        const int i = (round + t) % 3;
        const std::string message = "shared " + std::to_string(i);
        if (!ed25519_verify(keys[i].public_key, message, sigs[i])) ++wrong;
        if (ed25519_verify(keys[(i + 1) % 3].public_key, message, sigs[i])) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace rudivir::crypto
