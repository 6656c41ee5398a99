/*
 * Allocates and frees the single block behind a shared text or buffer, handing it out with one
 * reference that the caller owns.
 */
#include "core/shared_text.h"

#include "core/internal/block_cache.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace rudivir::core::internal {

SharedRep* SharedRep::make(const void* bytes, std::size_t size) {
  void* mem = allocate_block(offsetof(SharedRep, data) + size + 1);
  auto* rep = static_cast<SharedRep*>(mem);
  new (&rep->refs) std::atomic<std::size_t>(1);
  rep->size = size;
  std::memcpy(rep->data, bytes, size);
  rep->data[size] = '\0';
  return rep;
}

void SharedRep::destroy(SharedRep* rep) noexcept {
  // Must match the size computed in make, and is read before the block goes.
  const std::size_t bytes = offsetof(SharedRep, data) + rep->size + 1;
  rep->refs.~atomic();
  free_block(rep, bytes);
}

}  // namespace rudivir::core::internal
