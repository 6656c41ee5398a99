// Large buffers for the uninitialised allocator: placed on 2 MiB boundaries and
// offered to the kernel for huge pages, so their first touch takes one fault per
// 2 MiB. A released buffer is kept for the next request of its size (in whole
// huge pages) instead of going back to the kernel: a refit of the same shape then
// writes into pages already mapped, without the kernel zeroing fresh ones. At most
// kKeptBuffers buffers and kKeptBytes bytes are kept, the most recently released
// first.
//
// A buffer larger than kKeptBytes (a loaded or computed matrix of hundreds of
// megabytes, freed and then needed again at the same size, as in a loop over
// batches) is kept apart, at most kLazyBuffers of them and kLazyBytes in all, with
// its pages handed to the kernel as free-when-needed (MADV_FREE): while memory is
// plentiful they stay mapped and a reuse costs no fault; under pressure the kernel
// takes them back without swapping, and a reuse faults fresh pages in as a new
// buffer would. A buffer larger than kLazyBytes is returned at once.
#pragma once

#include <cstddef>

namespace rudivir::ml::large_buffers {

inline constexpr std::size_t kPage = std::size_t{2} << 20;
// Requests from this size on are large.
inline constexpr std::size_t kFrom = 2 * kPage;
inline constexpr std::size_t kKeptBuffers = 8;
inline constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
inline constexpr std::size_t kLazyBuffers = 2;
inline constexpr std::size_t kLazyBytes = std::size_t{1} << 30;

// A buffer of at least `bytes` (>= kFrom), its contents unspecified; throws
// std::bad_alloc when none can be had.
void* acquire(std::size_t bytes);
// Gives back a buffer acquire(bytes) returned, with the same `bytes`.
void release(void* data, std::size_t bytes) noexcept;
// Returns every kept buffer to the kernel.
void drop_kept() noexcept;
// The buffers and bytes kept now: those up to kKeptBytes, and the larger ones
// kept with free-when-needed pages.
std::size_t kept_buffers() noexcept;
std::size_t kept_bytes() noexcept;
std::size_t lazily_kept_buffers() noexcept;
std::size_t lazily_kept_bytes() noexcept;

}  // namespace rudivir::ml::large_buffers
