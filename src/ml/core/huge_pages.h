// A hint for large buffers about to be filled: the kernel may back them with huge
// pages, so the first writes fault in a few large pages instead of many small ones.
// Only a hint; memory behaves the same without it.
#pragma once

#include <cstddef>

namespace rudivir::ml {

// Buffers from this size on are worth the hint.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
inline constexpr std::size_t kHugePageHintFrom = 4 * kHugePageBytes;

// Advises the whole huge pages inside [data, data + bytes); smaller buffers are left alone.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

}  // namespace rudivir::ml
