#include "rl/rl_random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace rudivir::rl {
namespace {

std::vector<std::uint64_t> draws(RlRng& rng, int n) {
  std::vector<std::uint64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(rng.next_u64());
  return out;
}

TEST(RlRngTest, EntropyKeyedGeneratorsDifferAndSeededOnesRepeat) {
  // The entropy key is drawn at the first draw: two unseeded generators still differ,
  // and neither equals the all-zero key it holds before that draw.
  RlRng a = RlRng::from_entropy(12);
  RlRng b = RlRng::from_entropy(12);
  ml::ChaChaRng zero_key(std::array<std::uint8_t, 32>{}, 12);
  const auto first = draws(a, 8);
  EXPECT_NE(first, draws(b, 8));
  std::vector<std::uint64_t> zero;
  for (int i = 0; i < 8; ++i) zero.push_back(zero_key.next_u64());
  EXPECT_NE(first, zero);

  RlRng s1 = RlRng::from_seed(42, 12);
  RlRng s2 = RlRng::from_seed(42, 12);
  EXPECT_EQ(draws(s1, 70), draws(s2, 70));
  // Bounded draws go through the same keying.
  RlRng c = RlRng::from_entropy(12);
  EXPECT_LT(c.below_u64(10), 10u);
  EXPECT_LT(c.below_u32(3), 3u);
}

}  // namespace
}  // namespace rudivir::rl
