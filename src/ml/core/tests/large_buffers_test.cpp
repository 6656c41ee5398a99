#include "ml/core/large_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "ml/core/uninitialized_allocator.h"

namespace rudivir::ml {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool on_page_boundary(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % large_buffers::kPage == 0; }

TEST(LargeBuffers, AReleasedBufferServesTheNextRequestOfItsSizeOnly) {
  large_buffers::drop_kept();
  void* a = large_buffers::acquire(5 * kMiB);
  EXPECT_TRUE(on_page_boundary(a));
  std::memset(a, 1, 5 * kMiB);
  large_buffers::release(a, 5 * kMiB);
  EXPECT_EQ(large_buffers::kept_buffers(), 1u);
  EXPECT_EQ(large_buffers::kept_bytes(), 6 * kMiB);

  void* other_size = large_buffers::acquire(9 * kMiB);  // 10 MiB: another size
  EXPECT_NE(other_size, a);
  void* same_size = large_buffers::acquire(6 * kMiB - 8);  // 6 MiB, as 5 MiB rounds
  EXPECT_EQ(same_size, a);
  EXPECT_EQ(large_buffers::kept_buffers(), 0u);
  void* second = large_buffers::acquire(5 * kMiB);  // the kept one is in use
  EXPECT_NE(second, a);
  EXPECT_TRUE(on_page_boundary(second));

  large_buffers::release(second, 5 * kMiB);
  large_buffers::release(same_size, 6 * kMiB - 8);
  large_buffers::release(other_size, 9 * kMiB);
  // The most recently released buffer of a size comes back first.
  EXPECT_EQ(large_buffers::acquire(5 * kMiB), same_size);
  large_buffers::release(same_size, 5 * kMiB);
  large_buffers::drop_kept();
  EXPECT_EQ(large_buffers::kept_buffers(), 0u);
  EXPECT_EQ(large_buffers::kept_bytes(), 0u);
}

TEST(LargeBuffers, KeepsAtMostTheLimits) {
  large_buffers::drop_kept();
  // Untouched buffers cost address space only.
  std::vector<void*> small;
  for (std::size_t i = 0; i <= large_buffers::kKeptBuffers; ++i) small.push_back(large_buffers::acquire(4 * kMiB));
  for (void* p : small) large_buffers::release(p, 4 * kMiB);
  EXPECT_EQ(large_buffers::kept_buffers(), large_buffers::kKeptBuffers);
  EXPECT_EQ(large_buffers::kept_bytes(), large_buffers::kKeptBuffers * 4 * kMiB);

  const std::size_t half = large_buffers::kKeptBytes / 2 + 2 * kMiB;
  void* first = large_buffers::acquire(half);
  void* last = large_buffers::acquire(half);
  large_buffers::release(first, half);
  large_buffers::release(last, half);
  EXPECT_EQ(large_buffers::kept_buffers(), 1u);  // the older ones left to make room
  EXPECT_EQ(large_buffers::kept_bytes(), half);
  EXPECT_EQ(large_buffers::acquire(half), last);
  large_buffers::release(last, half);

  void* huge = large_buffers::acquire(large_buffers::kKeptBytes + kMiB);
  large_buffers::release(huge, large_buffers::kKeptBytes + kMiB);
  EXPECT_EQ(large_buffers::kept_buffers(), 1u);  // kept apart; the kept one stays
  EXPECT_EQ(large_buffers::kept_bytes(), half);
  EXPECT_EQ(large_buffers::lazily_kept_buffers(), 1u);
  large_buffers::drop_kept();
  EXPECT_EQ(large_buffers::lazily_kept_buffers(), 0u);
  EXPECT_EQ(large_buffers::lazily_kept_bytes(), 0u);
}

// Buffers past the hot limit: kept apart within their own limits, served to the
// next request of their size, whole and writable after the kernel was told it may
// take their pages; one past the lazy limit is returned at once. Untouched pages
// cost address space only, so the sizes below allocate no memory until written.
TEST(LargeBuffers, BuffersPastTheHotLimitAreKeptApartWithinTheirLimits) {
  large_buffers::drop_kept();
  const std::size_t big = large_buffers::kKeptBytes + 10 * kMiB;  // 74 MiB
  auto* a = static_cast<unsigned char*>(large_buffers::acquire(big));
  EXPECT_TRUE(on_page_boundary(a));
  // Touch every 4 KiB page: the reuse must find them mapped or fresh, never foreign.
  for (std::size_t i = 0; i < big; i += 4096) a[i] = static_cast<unsigned char>(i >> 12);
  large_buffers::release(a, big);
  EXPECT_EQ(large_buffers::lazily_kept_buffers(), 1u);
  EXPECT_EQ(large_buffers::lazily_kept_bytes(), big);
  EXPECT_EQ(large_buffers::kept_buffers(), 0u);

  void* other_size = large_buffers::acquire(big + large_buffers::kPage);
  EXPECT_NE(other_size, a);
  auto* again = static_cast<unsigned char*>(large_buffers::acquire(big - kMiB));  // rounds to `big`
  EXPECT_EQ(again, a);
  EXPECT_EQ(large_buffers::lazily_kept_buffers(), 0u);
  // Whatever the kernel took back, a write lands and reads back.
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < big; i += 4096) again[i] = static_cast<unsigned char>(~(i >> 12));
  for (std::size_t i = 0; i < big; i += 4096) wrong += again[i] != static_cast<unsigned char>(~(i >> 12)) ? 1 : 0;
  EXPECT_EQ(wrong, 0u);

  // At most kLazyBuffers are kept, the most recent first.
  void* third = large_buffers::acquire(big);
  large_buffers::release(again, big);
  large_buffers::release(other_size, big + large_buffers::kPage);
  large_buffers::release(third, big);
  EXPECT_EQ(large_buffers::lazily_kept_buffers(), large_buffers::kLazyBuffers);
  EXPECT_EQ(large_buffers::acquire(big), third);
  large_buffers::release(third, big);

  void* past = large_buffers::acquire(large_buffers::kLazyBytes + kMiB);
  EXPECT_TRUE(on_page_boundary(past));
  const std::size_t before = large_buffers::lazily_kept_bytes();
  large_buffers::release(past, large_buffers::kLazyBytes + kMiB);
  EXPECT_EQ(large_buffers::lazily_kept_bytes(), before);  // too large to keep
  large_buffers::drop_kept();
}

TEST(LargeBuffers, ConcurrentUsersNeverShareABuffer) {
  large_buffers::drop_kept();
  constexpr std::size_t kThreads = 6, kRounds = 40, kBytes = 4 * kMiB;
  std::vector<int> broken(kThreads, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &broken] {
      for (std::size_t r = 0; r < kRounds; ++r) {
        auto* p = static_cast<unsigned char*>(large_buffers::acquire(kBytes));
        const auto mark = static_cast<unsigned char>(t + 1);
        for (std::size_t i = 0; i < kBytes; i += 4096) p[i] = mark;
        std::this_thread::yield();
        for (std::size_t i = 0; i < kBytes; i += 4096) broken[t] += p[i] != mark ? 1 : 0;
        large_buffers::release(p, kBytes);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(broken[t], 0) << "thread " << t;
  EXPECT_LE(large_buffers::kept_buffers(), large_buffers::kKeptBuffers);
  large_buffers::drop_kept();
}

#if defined(__linux__) && defined(__GLIBC__)
// The pages of [p, p + bytes) the process has faulted in.
std::size_t resident_pages(void* p, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> state((bytes + page - 1) / page);
  if (::mincore(p, bytes, state.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (unsigned char s : state) n += s & 1;
  return n;
}

// Memory the C heap faulted in earlier (freed, not trimmed) stays in small pages:
// the huge page advice reaches only pages not yet touched. A new buffer must come
// with none of its pages faulted in, however the heap was used before.
TEST(LargeBuffers, ANewBufferHasNoPageFaultedInBeforeTheHugePageAdvice) {
  large_buffers::drop_kept();
  // The heap serves requests of this size itself and keeps what is freed.
  constexpr std::size_t kFreed = 24 * kMiB;
  // An allocator in glibc's place (a sanitizer's) takes no such settings.
  if (::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024) != 1 || ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024) != 1)
    GTEST_SKIP() << "the C heap here takes no mmap or trim thresholds";
  // Called through volatile pointers, so the compiler drops neither the pair nor the writes.
  void* (*volatile allocate)(std::size_t) = std::malloc;
  void (*volatile deallocate)(void*) = std::free;
  void* used = allocate(kFreed);
  ASSERT_NE(used, nullptr);
  std::memset(used, 1, kFreed);
  deallocate(used);

  void* fresh = large_buffers::acquire(8 * kMiB);
  EXPECT_EQ(resident_pages(fresh, 8 * kMiB), 0u);
  large_buffers::release(fresh, 8 * kMiB);
  large_buffers::drop_kept();
  (void)::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}
#endif

TEST(LargeBuffers, AFreedVectorsStorageServesTheNextVectorOfItsSize) {
  large_buffers::drop_kept();
  using Storage = std::vector<double, UninitializedAllocator<double>>;
  const double* before = nullptr;
  {
    Storage first(kMiB);  // 8 MiB
    before = first.data();
  }
  Storage second(kMiB);
  EXPECT_EQ(second.data(), before);
  Storage small(1000);  // below the large size: the ordinary heap
  EXPECT_EQ(large_buffers::kept_buffers(), 0u);
}

}  // namespace
}  // namespace rudivir::ml
