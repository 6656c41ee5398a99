#include "ml/engine/internal/paired_siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/siphash.h"

namespace rudivir::ml::internal {
namespace {

crypto::SipHashKey key_from(std::uint8_t seed) {
  crypto::SipHashKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return key;
}

// The shared-round form gives exactly the tags of the two hashes run apart, for
// lengths around the word boundaries of the finalisation and for keys that differ
// in either half.
TEST(PairedSipHasher, GivesTheTagsOfBothHashesRunApart) {
  const crypto::SipHashKey zero{};
  const struct {
    crypto::SipHashKey key64, key128;
  } keys[] = {{zero, zero}, {zero, key_from(1)}, {key_from(2), key_from(3)}, {key_from(4), zero}};
  for (const auto& [key64, key128] : keys) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 22u, 65u}) {
      std::vector<std::uint64_t> words(n);
      std::uint64_t x = 0x9e3779b97f4a7c15ull ^ n;
      for (std::uint64_t& w : words) w = x = x * 6364136223846793005ull + 1442695040888963407ull;
      crypto::SipHasher<1, 3> narrow(key64);
      crypto::SipHasher<1, 3, 16> wide(key128);
      PairedSipHasher paired(key64, key128);
      for (std::uint64_t w : words) {
        narrow.update_word(w);
        wide.update_word(w);
        paired.update_word(w);
      }
      const PairedTags tags = paired.finish();
      EXPECT_EQ(tags.tag64, narrow.finish()) << n;
      EXPECT_EQ(tags.tag128, wide.finish()) << n;
    }
  }
}

}  // namespace
}  // namespace rudivir::ml::internal
