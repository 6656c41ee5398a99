#include "ml/core/parallel.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

// oneTBB's scheduler is not built for ThreadSanitizer, which then cannot see the
// hand-over of work to the pool and back; the loops say it themselves.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define RUDIVIR_TSAN_ACQUIRE(addr) __tsan_acquire(addr)
#define RUDIVIR_TSAN_RELEASE(addr) __tsan_release(addr)
#else
#define RUDIVIR_TSAN_ACQUIRE(addr) ((void)(addr))
#define RUDIVIR_TSAN_RELEASE(addr) ((void)(addr))
#endif

namespace rudivir::ml::parallel {
namespace {

std::size_t configured_threads() {
  const auto fallback = static_cast<std::size_t>(tbb::info::default_concurrency());
  const char* text = std::getenv("RUDIVIR_ML_THREADS");
  if (text == nullptr || *text == '\0') return fallback;
  std::size_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || value == 0) return fallback;
  return value < 1024 ? value : 1024;
}

// Built on first use; task_arena starts no thread until work arrives.
tbb::task_arena& global_arena() {
  static tbb::task_arena arena(static_cast<int>(configured_threads()));
  return arena;
}

// The arena whose work the calling thread is doing, so nested loops stay in it.
thread_local tbb::task_arena* current_arena = nullptr;

struct ArenaScope {
  explicit ArenaScope(tbb::task_arena* arena) : saved(current_arena) { current_arena = arena; }
  ~ArenaScope() { current_arena = saved; }
  tbb::task_arena* saved;
};

}  // namespace

namespace internal {

void run_indexed(std::size_t n, void* context, void (*task)(void*, std::size_t)) {
  if (n == 0) return;
  if (n == 1) {
    task(context, 0);
    return;
  }
  tbb::task_arena* arena = current_arena != nullptr ? current_arena : &global_arena();
  // What the caller wrote before the loop is seen by every task (fork), and what
  // the tasks wrote is seen by the caller after it (join).
  char fork = 0, join = 0;
  RUDIVIR_TSAN_RELEASE(&fork);
  auto loop = [&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, n, 1),
          [&](const tbb::blocked_range<std::size_t>& range) {
            RUDIVIR_TSAN_ACQUIRE(&fork);
            ArenaScope scope(arena);
            for (std::size_t i = range.begin(); i != range.end(); ++i) task(context, i);
            RUDIVIR_TSAN_RELEASE(&join);
          },
          tbb::simple_partitioner());
    });
  };
  if (current_arena == arena) {
    loop();
  } else {
    arena->execute([&] {
      RUDIVIR_TSAN_ACQUIRE(&fork);
      ArenaScope scope(arena);
      loop();
      RUDIVIR_TSAN_RELEASE(&join);
    });
  }
  RUDIVIR_TSAN_ACQUIRE(&join);
}

void run_within(std::size_t threads, void* context, void (*body)(void*)) {
  tbb::task_arena arena(static_cast<int>(threads == 0 ? 1 : threads));
  char fork = 0, join = 0;
  RUDIVIR_TSAN_RELEASE(&fork);
  arena.execute([&] {
    RUDIVIR_TSAN_ACQUIRE(&fork);
    ArenaScope scope(&arena);
    body(context);
    RUDIVIR_TSAN_RELEASE(&join);
  });
  RUDIVIR_TSAN_ACQUIRE(&join);
}

}  // namespace internal

std::size_t thread_count() {
  tbb::task_arena* arena = current_arena != nullptr ? current_arena : &global_arena();
  return static_cast<std::size_t>(arena->max_concurrency());
}

std::uint64_t task_seed(std::uint64_t base, std::uint64_t index) {
  std::uint64_t z = base + (index + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace rudivir::ml::parallel
