#include "ml/core/chacha.h"

#include <bit>

namespace rudivir::ml {
namespace {

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

std::uint32_t load_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

void chacha_block(const std::array<std::uint32_t, 16>& input, unsigned rounds, std::array<std::uint32_t, 16>& out) {
  out = input;
  for (unsigned r = 0; r < rounds; r += 2) {
    quarter_round(out, 0, 4, 8, 12);
    quarter_round(out, 1, 5, 9, 13);
    quarter_round(out, 2, 6, 10, 14);
    quarter_round(out, 3, 7, 11, 15);
    quarter_round(out, 0, 5, 10, 15);
    quarter_round(out, 1, 6, 11, 12);
    quarter_round(out, 2, 7, 8, 13);
    quarter_round(out, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) out[i] += input[i];
}

ChaChaRng::ChaChaRng(const std::array<std::uint8_t, 32>& key, unsigned rounds, std::uint64_t counter,
                     std::uint64_t stream)
    : rounds_(rounds) {
  state_[0] = 0x61707865;  // "expand 32-byte k"
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (std::size_t i = 0; i < 8; ++i) state_[4 + i] = load_le(key.data() + 4 * i);
  state_[12] = static_cast<std::uint32_t>(counter);
  state_[13] = static_cast<std::uint32_t>(counter >> 32);
  state_[14] = static_cast<std::uint32_t>(stream);
  state_[15] = static_cast<std::uint32_t>(stream >> 32);
}

ChaChaRng ChaChaRng::from_seed(std::uint64_t seed, unsigned rounds) {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t s = seed;
  for (std::size_t chunk = 0; chunk < 8; ++chunk) {
    s = s * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const std::uint32_t word = std::rotr(xorshifted, static_cast<int>(s >> 59));
    for (std::size_t b = 0; b < 4; ++b) key[4 * chunk + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return ChaChaRng(key, rounds);
}

// The buffer's four blocks are computed side by side, one vector lane per block
// (GCC/Clang vector extensions: SSE2 on x86-64, NEON on ARM); the result is the
// same as four calls of chacha_block.
namespace {

using Lanes = std::uint32_t __attribute__((vector_size(16)));

template <int N>
inline Lanes rotl_lanes(Lanes v) {
  return (v << N) | (v >> (32 - N));
}

inline void quarter_round_lanes(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  a += b; d = rotl_lanes<16>(d ^ a);
  c += d; b = rotl_lanes<12>(b ^ c);
  a += b; d = rotl_lanes<8>(d ^ a);
  c += d; b = rotl_lanes<7>(b ^ c);
}

}  // namespace

void ChaChaRng::refill() {
  static_assert(kBlocks == 4, "one 128-bit lane per block");
  std::array<Lanes, 16> x;
  const std::uint64_t counter = static_cast<std::uint64_t>(state_[12]) | (static_cast<std::uint64_t>(state_[13]) << 32);
  for (std::size_t i = 0; i < 16; ++i) x[i] = Lanes{state_[i], state_[i], state_[i], state_[i]};
  for (std::size_t b = 0; b < kBlocks; ++b) {
    x[12][b] = static_cast<std::uint32_t>(counter + b);
    x[13][b] = static_cast<std::uint32_t>((counter + b) >> 32);
  }
  const std::array<Lanes, 16> input = x;
  for (unsigned r = 0; r < rounds_; r += 2) {
    quarter_round_lanes(x[0], x[4], x[8], x[12]);
    quarter_round_lanes(x[1], x[5], x[9], x[13]);
    quarter_round_lanes(x[2], x[6], x[10], x[14]);
    quarter_round_lanes(x[3], x[7], x[11], x[15]);
    quarter_round_lanes(x[0], x[5], x[10], x[15]);
    quarter_round_lanes(x[1], x[6], x[11], x[12]);
    quarter_round_lanes(x[2], x[7], x[8], x[13]);
    quarter_round_lanes(x[3], x[4], x[9], x[14]);
  }
  for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
  for (std::size_t b = 0; b < kBlocks; ++b)
    for (std::size_t i = 0; i < 16; ++i) buffer_[16 * b + i] = x[i][b];
  const std::uint64_t next = counter + kBlocks;
  state_[12] = static_cast<std::uint32_t>(next);
  state_[13] = static_cast<std::uint32_t>(next >> 32);
  index_ = 0;
}

}  // namespace rudivir::ml
