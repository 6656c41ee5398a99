// Large buffers for the uninitialised allocator: placed on 2 MiB boundaries and
// offered to the kernel for huge pages, so their first touch takes one fault per
// 2 MiB. A released buffer is kept for the next request of its size (in whole
// huge pages) instead of going back to the kernel: a refit of the same shape then
// writes into pages already mapped, without the kernel zeroing fresh ones. At most
// kKeptBuffers buffers and kKeptBytes bytes are kept, the most recently released
// first; a buffer larger than kKeptBytes is returned at once.
#pragma once

#include <cstddef>

namespace rudivir::ml::large_buffers {

inline constexpr std::size_t kPage = std::size_t{2} << 20;
// Requests from this size on are large.
inline constexpr std::size_t kFrom = 2 * kPage;
inline constexpr std::size_t kKeptBuffers = 8;
inline constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

// A buffer of at least `bytes` (>= kFrom), its contents unspecified; throws
// std::bad_alloc when none can be had.
void* acquire(std::size_t bytes);
// Gives back a buffer acquire(bytes) returned, with the same `bytes`.
void release(void* data, std::size_t bytes) noexcept;
// Returns every kept buffer to the kernel.
void drop_kept() noexcept;
// The buffers and bytes kept now.
std::size_t kept_buffers() noexcept;
std::size_t kept_bytes() noexcept;

}  // namespace rudivir::ml::large_buffers
