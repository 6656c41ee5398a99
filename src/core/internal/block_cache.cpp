#include "core/internal/block_cache.h"

#include <new>

namespace rudivir::core::internal {

#if defined(__SANITIZE_ADDRESS__)

void* allocate_block(std::size_t bytes) { return ::operator new(bytes); }
void free_block(void* block, std::size_t bytes) noexcept { ::operator delete(block, bytes); }
std::size_t kept_block_bytes() noexcept { return 0; }

#else

namespace {

// Sizes are rounded up to a multiple of kGrain; each multiple up to kMaxBlock has its list.
constexpr std::size_t kGrain = 16;
constexpr std::size_t kMaxBlock = 512;
constexpr std::size_t kClasses = kMaxBlock / kGrain;
// Enough for the texts a level of a few hundred nodes makes, little for an idle thread.
constexpr std::size_t kKeptBytesPerThread = 128 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

enum class State : unsigned char { Unused, Keeping, Ended };

// Zero-initialised and trivially destructible: reaching it costs no guard, and it stays
// usable while the thread's other objects are destroyed.
struct ThreadBlocks {
  FreeBlock* heads[kClasses];
  std::size_t kept;
  State state;
};
constinit thread_local ThreadBlocks t_blocks{};

// Gives the thread's blocks back when it ends; blocks given back after that pass through.
struct Reaper {
  bool armed = false;
  ~Reaper() {
    ThreadBlocks& t = t_blocks;
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (FreeBlock* b = t.heads[c]) {
        t.heads[c] = b->next;
        ::operator delete(b, (c + 1) * kGrain);
      }
    }
    t.kept = 0;
    t.state = State::Ended;
  }
};
thread_local Reaper t_reaper;

constexpr std::size_t class_of(std::size_t bytes) noexcept { return (bytes - 1) / kGrain; }

// A block the thread does not keep as it comes: the thread's first, one past its limit, or
// one given back while the thread ends.
[[gnu::noinline]] void free_block_slow(ThreadBlocks& t, void* block, std::size_t c) noexcept {
  const std::size_t size = (c + 1) * kGrain;
  if (t.state == State::Unused) {
    // The first block this thread keeps: its reaper is registered now.
    t_reaper.armed = true;
    t.state = State::Keeping;
  }
  if (t.state == State::Ended || t.kept + size > kKeptBytesPerThread) {
    ::operator delete(block, size);
    return;
  }
  auto* b = static_cast<FreeBlock*>(block);
  b->next = t.heads[c];
  t.heads[c] = b;
  t.kept += size;
}

}  // namespace

void* allocate_block(std::size_t bytes) {
  // Zero wraps around to a size past the largest kept.
  if (bytes - 1 >= kMaxBlock) return ::operator new(bytes);
  const std::size_t c = class_of(bytes);
  ThreadBlocks& t = t_blocks;
  if (FreeBlock* b = t.heads[c]) {
    t.heads[c] = b->next;
    t.kept -= (c + 1) * kGrain;
    return b;
  }
  return ::operator new((c + 1) * kGrain);
}

void free_block(void* block, std::size_t bytes) noexcept {
  if (bytes - 1 >= kMaxBlock) {
    ::operator delete(block, bytes);
    return;
  }
  const std::size_t c = class_of(bytes);
  const std::size_t size = (c + 1) * kGrain;
  // One straight path for the common case, so the thread's blocks are looked up once.
  ThreadBlocks& t = t_blocks;
  if (t.state == State::Keeping && t.kept + size <= kKeptBytesPerThread) [[likely]] {
    auto* b = static_cast<FreeBlock*>(block);
    b->next = t.heads[c];
    t.heads[c] = b;
    t.kept += size;
    return;
  }
  free_block_slow(t, block, c);
}

std::size_t kept_block_bytes() noexcept { return t_blocks.kept; }

#endif

}  // namespace rudivir::core::internal
