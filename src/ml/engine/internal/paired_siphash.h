// Two SipHash-1-3 hashes of the same words under two keys: the 64-bit tag under
// one key and the 128-bit tag under the other, with exactly the values of
// crypto::SipHasher<1, 3> and crypto::SipHasher<1, 3, 16>. Both states share the
// rounds: on SSE2 each state word is one 128-bit register holding the two
// hashes side by side, so a word costs one vector round instead of two scalar
// ones (about a tenth less time for the pair on current x86 cores, where two
// interleaved scalar hashes already fill the integer units). Input is whole
// 64-bit words only.
//
//   PairedSipHasher h(public_key, private_key);
//   for (std::uint64_t w : words) h.update_word(w);
//   auto [tag, fingerprint] = h.finish();
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/siphash.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rudivir::ml::internal {

struct PairedTags {
  std::uint64_t tag64 = 0;
  std::array<std::uint8_t, 16> tag128{};
};

#if defined(__SSE2__)

class PairedSipHasher {
 public:
  PairedSipHasher(const crypto::SipHashKey& key64, const crypto::SipHashKey& key128) noexcept {
    std::uint64_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    std::memcpy(&a0, key64.data(), 8);
    std::memcpy(&a1, key64.data() + 8, 8);
    std::memcpy(&b0, key128.data(), 8);
    std::memcpy(&b1, key128.data() + 8, 8);
    // Lane 0 (low) is the 64-bit hash, lane 1 the 128-bit one.
    v0_ = pair(a0 ^ 0x736f6d6570736575ull, b0 ^ 0x736f6d6570736575ull);
    v1_ = pair(a1 ^ 0x646f72616e646f6dull, b1 ^ 0x646f72616e646f6dull ^ 0xee);
    v2_ = pair(a0 ^ 0x6c7967656e657261ull, b0 ^ 0x6c7967656e657261ull);
    v3_ = pair(a1 ^ 0x7465646279746573ull, b1 ^ 0x7465646279746573ull);
  }

  void update_word(std::uint64_t word) noexcept {
    compress(_mm_set1_epi64x(static_cast<long long>(word)));
    ++words_;
  }

  PairedTags finish() noexcept {
    compress(_mm_set1_epi64x(static_cast<long long>(static_cast<std::uint64_t>(words_ * 8) << 56)));
    v2_ = _mm_xor_si128(v2_, pair(0xff, 0xee));
    round();
    round();
    round();
    PairedTags out;
    const __m128i first = folded();
    out.tag64 = low(first);
    const std::uint64_t first128 = low(_mm_unpackhi_epi64(first, first));
    // The 128-bit hash's second half; lane 0 runs along unused.
    v1_ = _mm_xor_si128(v1_, pair(0, 0xdd));
    round();
    round();
    round();
    const __m128i second = folded();
    const std::uint64_t second128 = low(_mm_unpackhi_epi64(second, second));
    std::memcpy(out.tag128.data(), &first128, 8);
    std::memcpy(out.tag128.data() + 8, &second128, 8);
    return out;
  }

 private:
  static __m128i pair(std::uint64_t lane0, std::uint64_t lane1) noexcept {
    return _mm_set_epi64x(static_cast<long long>(lane1), static_cast<long long>(lane0));
  }
  static std::uint64_t low(__m128i v) noexcept { return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)); }

  template <int R>
  static __m128i rotl(__m128i v) noexcept {
    return _mm_or_si128(_mm_slli_epi64(v, R), _mm_srli_epi64(v, 64 - R));
  }
  // Rotations by whole 32- and 16-bit units are shuffles.
  static __m128i rotl32(__m128i v) noexcept { return _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)); }
  static __m128i rotl16(__m128i v) noexcept {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 1, 0, 3)), _MM_SHUFFLE(2, 1, 0, 3));
  }

  __m128i folded() const noexcept { return _mm_xor_si128(_mm_xor_si128(v0_, v1_), _mm_xor_si128(v2_, v3_)); }

  void round() noexcept {
    v0_ = _mm_add_epi64(v0_, v1_);
    v1_ = rotl<13>(v1_);
    v1_ = _mm_xor_si128(v1_, v0_);
    v0_ = rotl32(v0_);
    v2_ = _mm_add_epi64(v2_, v3_);
    v3_ = rotl16(v3_);
    v3_ = _mm_xor_si128(v3_, v2_);
    v0_ = _mm_add_epi64(v0_, v3_);
    v3_ = rotl<21>(v3_);
    v3_ = _mm_xor_si128(v3_, v0_);
    v2_ = _mm_add_epi64(v2_, v1_);
    v1_ = rotl<17>(v1_);
    v1_ = _mm_xor_si128(v1_, v2_);
    v2_ = rotl32(v2_);
  }

  void compress(__m128i m) noexcept {
    v3_ = _mm_xor_si128(v3_, m);
    round();
    v0_ = _mm_xor_si128(v0_, m);
  }

  __m128i v0_, v1_, v2_, v3_;
  std::size_t words_ = 0;
};

#else

class PairedSipHasher {
 public:
  PairedSipHasher(const crypto::SipHashKey& key64, const crypto::SipHashKey& key128) noexcept
      : a_(key64), b_(key128) {}
  void update_word(std::uint64_t word) noexcept {
    a_.update_word(word);
    b_.update_word(word);
  }
  PairedTags finish() noexcept { return {a_.finish(), b_.finish()}; }

 private:
  crypto::SipHasher<1, 3> a_;
  crypto::SipHasher<1, 3, 16> b_;
};

#endif

}  // namespace rudivir::ml::internal
