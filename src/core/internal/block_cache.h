// Small heap blocks kept per thread for reuse: the buffers of shared texts and bytes. A run
// makes and frees the same few block sizes for each of its nodes, a hundred nodes' worth at
// its end; the general allocator keeps only a handful of blocks per size for each thread and
// takes its slow path for the rest, where these come straight off a list.
//
// A thread keeps at most a fixed number of bytes; blocks past that, larger blocks, and blocks
// given back while the thread ends go to the general allocator. Under AddressSanitizer every
// block does, so its checks see each one.
#pragma once

#include <cstddef>

namespace rudivir::core::internal {

// A block of at least `bytes`, aligned as operator new aligns. Throws std::bad_alloc.
void* allocate_block(std::size_t bytes);

// Gives back a block from allocate_block, with the same `bytes`. Any thread may give back a
// block another one allocated: it joins the giving thread's blocks.
void free_block(void* block, std::size_t bytes) noexcept;

// The bytes this thread keeps for reuse (for tests).
std::size_t kept_block_bytes() noexcept;

}  // namespace rudivir::core::internal
