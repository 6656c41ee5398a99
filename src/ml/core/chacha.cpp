/*
 * Produces the ChaCha word stream that ChaChaRng hands out, eight blocks at a time. The
 * constructor lays out the sixteen-word state, and from_seed stretches a 64-bit seed into the key
 * for it. When the buffer is used up, refill passes the state and its counter to the AVX2 fill or,
 * if that declines, to the portable one, then moves the counter on by eight. The block function
 * exists in scalar, four-lane and eight-lane form; a change to one must be made in all three, or
 * the same seed would give different numbers on different machines.
 */
#include "ml/core/chacha.h"

#include "ml/core/cpu_features.h"
#include "ml/core/internal/chacha_fill.h"

#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace rudivir::ml {
namespace {

// Updates four words in place with additions modulo 2^32, xors and rotations. Each line uses the
// results of the one before, so the steps can't be reordered.
inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

// Built from single bytes, so the result doesn't depend on the host's byte order or on alignment:
// bytes 01 02 03 04 give 0x04030201.
std::uint32_t load_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// `out` must not be the same array as `input`, or the last loop would add the mixed words to
// themselves instead of adding the input.
void chacha_block(const std::array<std::uint32_t, 16>& input, unsigned rounds, std::array<std::uint32_t, 16>& out) {
  out = input;
  // Each pass is two rounds, so an odd count is rounded up: 7 would run 8.
  for (unsigned r = 0; r < rounds; r += 2) {
    quarter_round(out, 0, 4, 8, 12);
    quarter_round(out, 1, 5, 9, 13);
    quarter_round(out, 2, 6, 10, 14);
    quarter_round(out, 3, 7, 11, 15);
    // The first four calls mix the columns of the 4×4 state, these four its diagonals, which
    // carries changes from one column to the others.
    quarter_round(out, 0, 5, 10, 15);
    quarter_round(out, 1, 6, 11, 12);
    quarter_round(out, 2, 7, 8, 13);
    quarter_round(out, 3, 4, 9, 14);
  }
  // The rounds alone can be run backwards; adding the input is what keeps the state from being
  // recovered from the output.
  for (std::size_t i = 0; i < 16; ++i) out[i] += input[i];
}

// No block is computed here: index_ starts at the buffer's end, so the first draw refills,
// beginning with block `counter`.
ChaChaRng::ChaChaRng(const std::array<std::uint8_t, 32>& key, unsigned rounds, std::uint64_t counter,
                     std::uint64_t stream)
    : rounds_(rounds) {
  state_[0] = 0x61707865;  // "expand 32-byte k"
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (std::size_t i = 0; i < 8; ++i) state_[4 + i] = load_le(key.data() + 4 * i);
  // Low half first, as refill reads it back: a counter of 2^32 + 5 gives words 5 and 1.
  state_[12] = static_cast<std::uint32_t>(counter);
  state_[13] = static_cast<std::uint32_t>(counter >> 32);
  state_[14] = static_cast<std::uint32_t>(stream);
  state_[15] = static_cast<std::uint32_t>(stream >> 32);
}

// Counter and stream stay at their default of 0, and `rounds` doesn't enter the key, so one seed
// gives the same key for every round count.
ChaChaRng ChaChaRng::from_seed(std::uint64_t seed, unsigned rounds) {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t s = seed;
  for (std::size_t chunk = 0; chunk < 8; ++chunk) {
    // Wraps modulo 2^64 by design. The increment is odd, so a seed of 0 doesn't stay at 0.
    s = s * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    // The top five bits of the state pick a rotation of 0 … 31.
    const std::uint32_t word = std::rotr(xorshifted, static_cast<int>(s >> 59));
    // Lowest byte first, the order load_le reads, so `word` arrives unchanged in state word 4 +
    // chunk.
    for (std::size_t b = 0; b < 4; ++b) key[4 * chunk + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return ChaChaRng(key, rounds);
}

// The buffer's eight blocks are computed side by side, one vector lane per
// block, the result the same as eight calls of chacha_block. On AVX2 hardware
// the eight lanes fill one register and the rotations by 16 and 8 bits are byte
// shuffles; elsewhere two passes of four lanes run on the GCC/Clang vector
// extension (SSE2 on x86-64, NEON on ARM).
namespace {

using Lanes = std::uint32_t __attribute__((vector_size(16)));

// N must lie in 1 … 31, because a shift by the full 32 bits is undefined.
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

// Blocks counter … counter + 3 of `state`, in stream order into out[0 … 64).
void four_blocks_lanes(const std::array<std::uint32_t, 16>& state, std::uint64_t counter, unsigned rounds,
                       std::uint32_t* out) {
  std::array<Lanes, 16> x;
  // x[i] holds word i of all four blocks, block b in lane b. The blocks differ at the start in
  // words 12 and 13 alone.
  for (std::size_t i = 0; i < 16; ++i) x[i] = Lanes{state[i], state[i], state[i], state[i]};
  for (std::size_t b = 0; b < 4; ++b) {
    // The sum is taken in 64 bits so that a carry reaches word 13 of the right lane: from
    // 0xFFFFFFFE the low words are 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 and the high words 0, 0, 1, 1.
    x[12][b] = static_cast<std::uint32_t>(counter + b);
    x[13][b] = static_cast<std::uint32_t>((counter + b) >> 32);
  }
  // Copied after the counters are set, since each block must add back its own counter.
  const std::array<Lanes, 16> input = x;
  for (unsigned r = 0; r < rounds; r += 2) {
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
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t i = 0; i < 16; ++i) out[16 * b + i] = x[i][b];
}

#if defined(__x86_64__)

// The target attribute lets this code use AVX2 in a build for plain x86-64, so it may run only
// after has_avx2 has said yes.
[[gnu::target("avx2")]] inline __m256i rotl_avx2(__m256i v, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - n));
}

[[gnu::target("avx2")]] inline void quarter_round_avx2(__m256i& a, __m256i& b, __m256i& c, __m256i& d,
                                                       __m256i by16, __m256i by8) {
  a = _mm256_add_epi32(a, b); d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), by16);
  c = _mm256_add_epi32(c, d); b = rotl_avx2(_mm256_xor_si256(b, c), 12);
  a = _mm256_add_epi32(a, b); d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), by8);
  c = _mm256_add_epi32(c, d); b = rotl_avx2(_mm256_xor_si256(b, c), 7);
}

// Rows r[0 … 8) hold word w + k of the eight blocks in lanes 0 … 7; block b's
// eight words go to out[16·b …].
[[gnu::target("avx2")]] inline void store_transposed(const __m256i* r, std::uint32_t* out) {
  // Interleaving pairs, then pairs of pairs, gathers four words of a block in each 128-bit half:
  // u0 holds words of blocks 0 and 4, u1 of 1 and 5, u2 of 2 and 6, u3 of 3 and 7. u4 … u7 hold
  // the next four words likewise.
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the low halves, giving blocks 0 … 3, and 0x31 the high halves, giving blocks 4 … 7.
  const __m256i blocks[8] = {
      _mm256_permute2x128_si256(u0, u4, 0x20), _mm256_permute2x128_si256(u1, u5, 0x20),
      _mm256_permute2x128_si256(u2, u6, 0x20), _mm256_permute2x128_si256(u3, u7, 0x20),
      _mm256_permute2x128_si256(u0, u4, 0x31), _mm256_permute2x128_si256(u1, u5, 0x31),
      _mm256_permute2x128_si256(u2, u6, 0x31), _mm256_permute2x128_si256(u3, u7, 0x31)};
  // Eight words are written at every sixteenth, leaving gaps for the other half of each block. The
  // unaligned store asks nothing of `out`.
  for (std::size_t b = 0; b < 8; ++b) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * b), blocks[b]);
}

[[gnu::target("avx2")]] void eight_blocks_avx2(const std::array<std::uint32_t, 16>& state, std::uint64_t counter,
                                               unsigned rounds, std::uint32_t* out) {
  // The aligned loads below need this 32-byte alignment and may fault without it.
  alignas(32) std::array<std::uint32_t, 8> low, high;
  for (std::size_t b = 0; b < 8; ++b) {
    low[b] = static_cast<std::uint32_t>(counter + b);
    high[b] = static_cast<std::uint32_t>((counter + b) >> 32);
  }
  __m256i x[16];
  for (std::size_t i = 0; i < 16; ++i) x[i] = _mm256_set1_epi32(static_cast<int>(state[i]));
  x[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(low.data()));
  x[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(high.data()));
  // Byte k of each word takes byte by16[k] (by8[k]) of the same word.
  const __m256i by16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5,
                                        10, 11, 8, 9, 14, 15, 12, 13);
  // The word 0x11223344 lies in memory as 44 33 22 11; taking bytes 3, 0, 1, 2 gives 11 44 33 22,
  // which is 0x22334411, a left rotation by 8. The indexes repeat because the shuffle works within
  // each 128-bit half.
  const __m256i by8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4, 5, 6,
                                       11, 8, 9, 10, 15, 12, 13, 14);
  for (unsigned r = 0; r < rounds; r += 2) {
    quarter_round_avx2(x[0], x[4], x[8], x[12], by16, by8);
    quarter_round_avx2(x[1], x[5], x[9], x[13], by16, by8);
    quarter_round_avx2(x[2], x[6], x[10], x[14], by16, by8);
    quarter_round_avx2(x[3], x[7], x[11], x[15], by16, by8);
    quarter_round_avx2(x[0], x[5], x[10], x[15], by16, by8);
    quarter_round_avx2(x[1], x[6], x[11], x[12], by16, by8);
    quarter_round_avx2(x[2], x[7], x[8], x[13], by16, by8);
    quarter_round_avx2(x[3], x[4], x[9], x[14], by16, by8);
  }
  for (std::size_t i = 0; i < 16; ++i) {
    // The starting words are built again rather than kept in a copy; 12 and 13 must come from the
    // per-lane counters, not from `state`.
    const __m256i input = i == 12   ? _mm256_load_si256(reinterpret_cast<const __m256i*>(low.data()))
                          : i == 13 ? _mm256_load_si256(reinterpret_cast<const __m256i*>(high.data()))
                                    : _mm256_set1_epi32(static_cast<int>(state[i]));
    x[i] = _mm256_add_epi32(x[i], input);
  }
  // Words 0 … 7 of every block, then words 8 … 15 into the gaps.
  store_transposed(x, out);
  store_transposed(x + 8, out + 8);
}

#endif

}  // namespace

namespace core_internal {

// Writes 128 words. The second pass starts four blocks on, at word 4 × 16 = 64. Words 12 and 13 of
// `state` are ignored in favour of `counter`.
void chacha_fill_portable(const std::array<std::uint32_t, 16>& state, std::uint64_t counter, unsigned rounds,
                          std::uint32_t* out) {
  four_blocks_lanes(state, counter, rounds, out);
  four_blocks_lanes(state, counter + 4, rounds, out + 64);
}

// False means `out` was not touched and the caller must fill it another way.
bool chacha_fill_avx2(const std::array<std::uint32_t, 16>& state, std::uint64_t counter, unsigned rounds,
                      std::uint32_t* out) {
#if defined(__x86_64__)
  if (has_avx2()) {
    eight_blocks_avx2(state, counter, rounds, out);
    return true;
  }
#else
  (void)state, (void)counter, (void)rounds, (void)out;
#endif
  return false;
}

}  // namespace core_internal

// Overwrites the whole buffer, so it must run only once every word has been drawn, or part of the
// stream would be lost.
void ChaChaRng::refill() {
  static_assert(kBlocks == core_internal::kChaChaFillBlocks);
  const std::uint64_t counter = static_cast<std::uint64_t>(state_[12]) | (static_cast<std::uint64_t>(state_[13]) << 32);
  if (!core_internal::chacha_fill_avx2(state_, counter, rounds_, buffer_.data()))
    core_internal::chacha_fill_portable(state_, counter, rounds_, buffer_.data());
  // The state now names the first block not yet computed: 0xFFFFFFFC + 8 gives words 4 and 1. Past
  // 2^64 the counter wraps to 0 without reaching the stream words.
  const std::uint64_t next = counter + kBlocks;
  state_[12] = static_cast<std::uint32_t>(next);
  state_[13] = static_cast<std::uint32_t>(next >> 32);
  index_ = 0;
}

}  // namespace rudivir::ml
