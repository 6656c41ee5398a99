/*
 * Supplies the storage behind ModelBytes, either a fresh uninitialised block or a hold on a buffer
 * that `shared` already owns.
 */
#include "ml/core/model_bytes.h"

#include <cstdlib>
#include <new>

#include "ml/core/huge_pages.h"

namespace rudivir::ml {

std::shared_ptr<std::uint8_t[]> ModelBytes::allocate(std::size_t size) {
  if (size < kHugePageHintFrom) return std::make_shared_for_overwrite<std::uint8_t[]>(size);
  // Whole huge pages, aligned to one, so the hint covers every byte.
  const std::size_t rounded = (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  // The rounded size also meets aligned_alloc's rule that the size be a multiple of the alignment.
  void* block = std::aligned_alloc(kHugePageBytes, rounded);
  if (block == nullptr) throw std::bad_alloc();
  advise_huge_pages(block, rounded);
  return std::shared_ptr<std::uint8_t[]>(static_cast<std::uint8_t*>(block), [](std::uint8_t* p) { std::free(p); });
}

ModelBytes ModelBytes::sharing(core::SharedBytes shared) {
  if (shared.empty()) return ModelBytes();
  const std::uint8_t* data = shared.data();
  const std::size_t size = shared.size();
  // The deleter frees nothing; its capture `held` is what keeps the buffer alive. Pointer and size
  // are read before the move.
  std::shared_ptr<const std::uint8_t[]> storage(data, [held = std::move(shared)](const std::uint8_t*) noexcept {});
  return ModelBytes(std::move(storage), size);
}

}  // namespace rudivir::ml
