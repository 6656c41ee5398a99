/*
 * Keys the generator and turns its raw draws into unbiased integers below a bound. Without a seed,
 * keying waits for the first draw.
 */
#include "rl/rl_random.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "crypto/random.h"

namespace rudivir::rl {
namespace {

ml::ChaChaRng entropy_keyed(unsigned rounds) {
  std::array<std::uint8_t, 32> key{};
  // The system's source: keys may be drawn on pool threads, which must hold no OpenSSL
  // thread state when the process exits.
  auto drawn = crypto::os_random_bytes(std::span<std::uint8_t>(key));
  if (!drawn) {
    std::fputs("from_entropy failed: the operating system's entropy source failed\n", stderr);
    std::abort();
  }
  return ml::ChaChaRng(key, rounds);
}

}  // namespace

// Without a seed the initial core only carries the round count; keyed_ stays false, so core()
// replaces it before any output.
RlRng::RlRng(std::optional<std::uint64_t> seed, unsigned rounds)
    : core_(seed ? ml::ChaChaRng::from_seed(*seed, rounds) : ml::ChaChaRng(std::array<std::uint8_t, 32>{}, rounds)),
      keyed_(seed.has_value()) {}

void RlRng::key_from_entropy() {
  core_ = entropy_keyed(core_.rounds());
  keyed_ = true;
}

std::uint64_t RlRng::below_u64(std::uint64_t n) {
  if (n == 0) return 0;
  // Accepting low halves up to zone gives each result equally many draws. For n = 3 the shift is
  // 62 and zone is 3 * 2^62 - 1, leaving 2^62 draws for each of 0, 1 and 2.
  const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * n;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

// Consumes 32-bit draws, so swapping it with below_u64 changes a seeded sequence.
std::uint32_t RlRng::below_u32(std::uint32_t n) {
  if (n == 0) return 0;
  const std::uint32_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const std::uint64_t product = static_cast<std::uint64_t>(next_u32()) * n;
    if (static_cast<std::uint32_t>(product) <= zone) return static_cast<std::uint32_t>(product >> 32);
  }
}

}  // namespace rudivir::rl
