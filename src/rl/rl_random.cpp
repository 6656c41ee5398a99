#include "rl/rl_random.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "crypto/random.h"

namespace rudivir::rl {
namespace {

ml::ChaChaRng keyed(std::optional<std::uint64_t> seed, unsigned rounds) {
  if (seed) return ml::ChaChaRng::from_seed(*seed, rounds);
  std::array<std::uint8_t, 32> key{};
  auto drawn = crypto::random_bytes(std::span<std::uint8_t>(key));
  if (!drawn) {
    std::fputs("from_entropy failed: the operating system's entropy source failed\n", stderr);
    std::abort();
  }
  return ml::ChaChaRng(key, rounds);
}

}  // namespace

RlRng::RlRng(std::optional<std::uint64_t> seed, unsigned rounds) : core_(keyed(seed, rounds)) {}

std::uint64_t RlRng::below_u64(std::uint64_t n) {
  if (n == 0) return 0;
  const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(core_.next_u64()) * n;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

std::uint32_t RlRng::below_u32(std::uint32_t n) {
  if (n == 0) return 0;
  const std::uint32_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const std::uint64_t product = static_cast<std::uint64_t>(core_.next_u32()) * n;
    if (static_cast<std::uint32_t>(product) <= zone) return static_cast<std::uint32_t>(product >> 32);
  }
}

}  // namespace rudivir::rl
