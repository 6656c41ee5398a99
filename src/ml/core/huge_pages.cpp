/*
 * Asks the kernel, through madvise, to back the interior of a large buffer with huge pages,
 * ignoring a refusal.
 */
#include "ml/core/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace rudivir::ml {

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  if (bytes < kHugePageHintFrom) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Rounds inward: 8 MiB starting at 3 MiB ends at 11, so 4 to 10 is advised.
  const std::uintptr_t first = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const std::uintptr_t last = (start + bytes) / kHugePageBytes * kHugePageBytes;
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace rudivir::ml
