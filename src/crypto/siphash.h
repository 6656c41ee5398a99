// SipHash keyed 64-bit hashes, for fingerprints and keyed hash tables.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// SipHash-C-D over input handed over in pieces (any split gives the tag of the pieces
// laid end to end), for callers that hash a layout they would otherwise have to copy
// into one run first. `TagBytes` is 8 (the 64-bit tag) or 16 (the 128-bit variant).
// Everything is inline: a hot loop can feed several hashers one word at a time and
// keep their states in registers.
//
//   SipHasher<1, 3> h(key);
//   h.update_word(rows);
//   h.update(row_bytes);
//   std::uint64_t tag = h.finish();
template <unsigned C, unsigned D, std::size_t TagBytes = 8>
class SipHasher {
  static_assert(TagBytes == 8 || TagBytes == 16, "SipHash tags are 8 or 16 bytes");
  static_assert(std::endian::native == std::endian::little, "words are read in little-endian order");

 public:
  using Tag = std::conditional_t<TagBytes == 8, std::uint64_t, std::array<std::uint8_t, 16>>;

  explicit SipHasher(const SipHashKey& key) noexcept {
    std::uint64_t k0 = 0, k1 = 0;
    std::memcpy(&k0, key.data(), 8);
    std::memcpy(&k1, key.data() + 8, 8);
    v0_ = k0 ^ 0x736f6d6570736575ull;
    v1_ = k1 ^ 0x646f72616e646f6dull;
    v2_ = k0 ^ 0x6c7967656e657261ull;
    v3_ = k1 ^ 0x7465646279746573ull;
    if constexpr (TagBytes == 16) v1_ ^= 0xee;
  }

  // Eight bytes: the word's little-endian encoding.
  void update_word(std::uint64_t word) noexcept {
    if (pending_ == 0) {
      compress(word);
    } else {
      std::uint8_t bytes[8];
      std::memcpy(bytes, &word, 8);
      update_bytes(bytes, 8);
    }
    length_ += 8;
  }

  void update(ByteView data) noexcept {
    update_bytes(data.data(), data.size());
    length_ += data.size();
  }

  // The tag of everything given so far; the hasher is spent afterwards.
  Tag finish() noexcept {
    const std::uint64_t last = (static_cast<std::uint64_t>(length_) << 56) | tail_;
    compress(last);
    v2_ ^= TagBytes == 16 ? 0xee : 0xff;
    for (unsigned r = 0; r < D; ++r) round();
    const std::uint64_t first = v0_ ^ v1_ ^ v2_ ^ v3_;
    if constexpr (TagBytes == 8) {
      return first;
    } else {
      v1_ ^= 0xdd;
      for (unsigned r = 0; r < D; ++r) round();
      const std::uint64_t second = v0_ ^ v1_ ^ v2_ ^ v3_;
      Tag tag{};
      std::memcpy(tag.data(), &first, 8);
      std::memcpy(tag.data() + 8, &second, 8);
      return tag;
    }
  }

 private:
  void round() noexcept {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  void compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    for (unsigned r = 0; r < C; ++r) round();
    v0_ ^= m;
  }

  // The bytes after those already taken; a partial word waits in `tail_`.
  void update_bytes(const std::uint8_t* p, std::size_t n) noexcept {
    while (n > 0 && pending_ != 0) {
      tail_ |= static_cast<std::uint64_t>(*p++) << (8 * pending_);
      --n;
      if (++pending_ == 8) {
        compress(tail_);
        tail_ = 0;
        pending_ = 0;
      }
    }
    for (; n >= 8; n -= 8, p += 8) {
      std::uint64_t m = 0;
      std::memcpy(&m, p, 8);
      compress(m);
    }
    for (; n > 0; --n) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * pending_++);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  unsigned pending_ = 0;  // bytes in tail_
  std::size_t length_ = 0;
};

}  // namespace rudivir::crypto
