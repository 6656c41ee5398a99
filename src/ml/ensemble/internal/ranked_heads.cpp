#include "ml/ensemble/internal/ranked_heads.h"

#include <immintrin.h>

namespace rudivir::ml::ensemble_internal {
namespace {

void places_plain(const std::uint32_t* keys, const std::uint32_t* places, std::uint32_t column_bits,
                  const std::uint32_t* group, std::uint32_t* out) {
  for (std::size_t l = 0; l < kHeadLanes; ++l) {
    std::size_t node = 0;
    for (unsigned d = 0; d < kHeadLevels; ++d) {
      const bool left = group[(keys[node] & column_bits) + l] < keys[node];
      node = 2 * node + (left ? 1 : 2);
    }
    out[l] = places[node - (kHeadWays - 1)];
  }
}

// Every node's turn for all lanes first (codes and keys with their top bit
// flipped, so a signed comparison orders them as unsigned); then level by
// level each lane's turn is picked from those of its level by the turns
// above it.
[[gnu::target("avx2")]] void places_avx2(const std::uint32_t* keys, const std::uint32_t* places,
                                         std::uint32_t column_bits, const std::uint32_t* group, std::uint32_t* out) {
  static_assert(kHeadLanes == 8 && kHeadLevels == 3);
  const __m256i top = _mm256_set1_epi32(static_cast<int>(0x80000000U));
  __m256i left[kHeadWays - 1];
  for (std::size_t h = 0; h + 1 < kHeadWays; ++h) {
    const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + (keys[h] & column_bits)));
    const __m256i key = _mm256_set1_epi32(static_cast<int>(keys[h] ^ 0x80000000U));
    left[h] = _mm256_cmpgt_epi32(key, _mm256_xor_si256(codes, top));
  }
  // right_d: all ones in a lane that turns right at level d.
  const __m256i ones = _mm256_set1_epi32(-1);
  const __m256i right0 = _mm256_xor_si256(left[0], ones);
  const __m256i right1 = _mm256_xor_si256(_mm256_blendv_epi8(left[1], left[2], right0), ones);
  const __m256i right2 = _mm256_xor_si256(_mm256_blendv_epi8(_mm256_blendv_epi8(left[3], left[4], right1),
                                                             _mm256_blendv_epi8(left[5], left[6], right1), right0),
                                          ones);
  const __m256i way = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(_mm256_srli_epi32(right0, 31), 2),
                                                      _mm256_slli_epi32(_mm256_srli_epi32(right1, 31), 1)),
                                      _mm256_srli_epi32(right2, 31));
  const __m256i all = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(places));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(all, way));
}

}  // namespace

HeadPlaces head_places() {
  static const HeadPlaces kernel = __builtin_cpu_supports("avx2") ? &places_avx2 : &places_plain;
  return kernel;
}

HeadPlaces plain_head_places() { return &places_plain; }

}  // namespace rudivir::ml::ensemble_internal
