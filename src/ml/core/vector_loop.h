// Loops written on four-wide vectors of doubles (GCC's vector extension): the
// element-wise operations are the scalar ones, so a value's bits never depend on
// the lanes it shares. RUDIVIR_VECTOR_LOOP gives a function an AVX2 version
// chosen at load time; sanitizer runtimes start only after such choices are
// made, so sanitized builds keep one version. Neither version fuses multiplies
// and adds. Vectors cross function boundaries by pointer only (their by-value
// ABI differs between the versions).
#pragma once

#include <cstddef>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define RUDIVIR_VECTOR_LOOP
#else
#define RUDIVIR_VECTOR_LOOP [[gnu::target_clones("avx2", "default")]]
#endif

namespace rudivir::ml {

using Lanes = double __attribute__((vector_size(32)));
using LaneMask = long long __attribute__((vector_size(32)));
inline constexpr std::size_t kLaneCount = 4;

}  // namespace rudivir::ml
