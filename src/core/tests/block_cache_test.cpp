#include "core/internal/block_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_text.h"
#include "core/value.h"

namespace rudivir::core::internal {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeeps = false;
#else
constexpr bool kKeeps = true;
#endif

// A block given back is the next one handed out for any size that rounds to it, and
// for no other; blocks too large to keep, and blocks past the thread's limit, are not kept.
TEST(BlockCache, ReusesBlocksBySizeWithinItsLimit) {
  if (!kKeeps) GTEST_SKIP() << "AddressSanitizer sees every block";
  std::thread([] {
    EXPECT_EQ(kept_block_bytes(), 0u);
    void* a = allocate_block(200);
    std::memset(a, 0xab, 200);
    free_block(a, 200);
    const std::size_t kept = kept_block_bytes();
    EXPECT_GE(kept, 200u);
    // Another size of the same rounding takes it; a size of another rounding does not.
    void* other = allocate_block(40);
    EXPECT_NE(other, a);
    void* same = allocate_block(199);
    EXPECT_EQ(same, a);
    EXPECT_EQ(kept_block_bytes(), 0u);
    free_block(other, 40);
    free_block(same, 199);

    const std::size_t small = kept_block_bytes();
    void* large = allocate_block(1 << 12);
    free_block(large, 1 << 12);
    EXPECT_EQ(kept_block_bytes(), small);

    // Giving back far more than a thread keeps: the kept bytes stop at a bound.
    const std::size_t before = kept_block_bytes();
    std::vector<void*> many;
    for (int i = 0; i < 20000; ++i) many.push_back(allocate_block(256));
    for (void* b : many) free_block(b, 256);
    const std::size_t bound = kept_block_bytes();
    EXPECT_GE(bound, before + 256);
    EXPECT_LT(bound, 20000u * 256);
    // What is kept is handed out again before anything new is asked of the allocator.
    many.clear();
    for (std::size_t n = (bound - before) / 256; n > 0; --n) many.push_back(allocate_block(256));
    EXPECT_EQ(kept_block_bytes(), before);
    for (void* b : many) free_block(b, 256);
    EXPECT_EQ(kept_block_bytes(), bound);
  }).join();
}

// Gives a block back as its thread ends.
struct LateGiver {
  void* block = nullptr;
  std::size_t* kept_after = nullptr;
  ~LateGiver() {
    if (block == nullptr) return;
    free_block(block, 64);
    *kept_after = kept_block_bytes();
  }
};
thread_local LateGiver late;

// Blocks allocated on one thread and given back on another join the giver's blocks; a block
// given back while its thread ends, after the thread's kept blocks were freed, passes through.
TEST(BlockCache, BlocksMoveBetweenThreadsAndThreadsEndCleanly) {
  if (!kKeeps) GTEST_SKIP() << "AddressSanitizer sees every block";
  std::vector<void*> made;
  std::thread([&made] {
    for (int i = 0; i < 64; ++i) made.push_back(allocate_block(96));
  }).join();

  std::size_t kept_on_giver = 0;
  std::size_t kept_after_end = 1;
  std::thread([&] {
    // Made before the thread keeps its first block: destroyed after the kept ones are freed.
    late.block = allocate_block(64);
    late.kept_after = &kept_after_end;
    for (void* b : made) free_block(b, 96);
    kept_on_giver = kept_block_bytes();
    // Reused here, on the giving thread.
    void* again = allocate_block(90);
    bool reused = false;
    for (void* b : made) reused = reused || b == again;
    EXPECT_TRUE(reused);
    free_block(again, 90);
  }).join();
  EXPECT_GE(kept_on_giver, 64u * 96);
  EXPECT_EQ(kept_after_end, 0u);
  // This thread kept none of them.
  std::thread([] { EXPECT_EQ(kept_block_bytes(), 0u); }).join();
}

// Texts made on one thread and dropped on another, over and over, stay whole: their buffers
// move from thread to thread through the kept blocks.
TEST(BlockCache, TextsMadeAndDroppedOnDifferentThreads) {
  constexpr int kRounds = 3000;
  const auto text_of = [](int i) { return std::string(static_cast<std::size_t>(i % 700), 'a' + i % 26) + std::to_string(i); };
  std::vector<SharedText> handed(kRounds);
  std::thread([&] {
    for (int i = 0; i < kRounds; ++i) handed[i] = SharedText(text_of(i));
  }).join();
  std::thread([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(handed[i].view(), text_of(i));
      handed[i] = SharedText();
      // The dropping thread makes its own texts from what it was given back.
      const SharedText mine(text_of(kRounds - i));
      const Value copy(mine);
      ASSERT_EQ(copy.as_str(), text_of(kRounds - i));
      ASSERT_EQ(mine.data()[mine.size()], '\0');
    }
  }).join();
}

}  // namespace
}  // namespace rudivir::core::internal
