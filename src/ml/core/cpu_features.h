// Whether the processor runs AVX2 code, for loops compiled a second time for it
// (a plain test at run time: no ifunc, which sanitizer builds cannot resolve).
#pragma once

namespace rudivir::ml {

inline bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

}  // namespace rudivir::ml
