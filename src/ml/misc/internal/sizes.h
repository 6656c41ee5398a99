// Sizes of the buffers a fit allocates from its input's shape: a product that no
// allocation can hold is refused with std::bad_alloc (MemoryError in Python)
// instead of wrapping around.
#pragma once

#include <cstddef>
#include <new>

namespace rudivir::ml::misc_internal {

inline std::size_t checked_product(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product) || product > (std::size_t{1} << 60)) throw std::bad_alloc();
  return product;
}

}  // namespace rudivir::ml::misc_internal
