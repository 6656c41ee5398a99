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
// The last task of a loop still counts down oneTBB's wait node on the caller's
// stack after its own release; the suppressions drop that report by oneTBB's
// frames, which ThreadSanitizer restores only with the longest history. Options
// given in TSAN_OPTIONS still take precedence. This default reaches programs
// linked with the sanitizer only: the Python module is loaded after the runtime
// has read its options, so its runs pass history_size=7 in TSAN_OPTIONS.
extern "C" const char* __tsan_default_options() { return "history_size=7"; }
#else
#define RUDIVIR_TSAN_ACQUIRE(addr) ((void)(addr))
#define RUDIVIR_TSAN_RELEASE(addr) ((void)(addr))
#endif

namespace rudivir::ml::parallel {
namespace {

std::size_t configured_threads() {
  const std::size_t fallback = core_count();
  const char* text = std::getenv("RUDIVIR_ML_THREADS");
  if (text == nullptr || *text == '\0') return fallback;
  std::size_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || value == 0) return fallback;
  return value < 1024 ? value : 1024;
}

// Initialised when built, so no loop's tasks read state the loop's caller wrote
// while handing the work over.
struct InitialisedArena {
  explicit InitialisedArena(std::size_t threads) : arena(static_cast<int>(threads)) { arena.initialize(); }
  tbb::task_arena arena;
};

// Built on first use; the arena starts no thread until work arrives.
tbb::task_arena& global_arena() {
  static InitialisedArena global(configured_threads());
  return global.arena;
}

// The arena whose work the calling thread is doing, so nested loops stay in it.
thread_local tbb::task_arena* current_arena = nullptr;

struct ArenaScope {
  explicit ArenaScope(tbb::task_arena* arena) : saved(current_arena) { current_arena = arena; }
  ~ArenaScope() { current_arena = saved; }
  tbb::task_arena* saved;
};

// The hand-over of one loop's work, for ThreadSanitizer: everything the tasks
// read of the caller's frame is written here before the fork; every task, and
// the caller, reach the join however they leave (an exception included).
struct Handover {
  std::size_t n;
  void* context;
  void (*task)(void*, std::size_t);
  tbb::task_arena* arena;
  char fork = 0;
  char join = 0;
};

// Releases on destruction, so a task that throws still publishes what it did.
struct ReleaseOnExit {
  explicit ReleaseOnExit(char* addr) : addr(addr) {}
  ~ReleaseOnExit() { RUDIVIR_TSAN_RELEASE(addr); }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  char* addr;
};

// Acquires on destruction, so the caller sees the tasks' work on every way out.
struct AcquireOnExit {
  explicit AcquireOnExit(char* addr) : addr(addr) {}
  ~AcquireOnExit() { RUDIVIR_TSAN_ACQUIRE(addr); }
  AcquireOnExit(const AcquireOnExit&) = delete;
  AcquireOnExit& operator=(const AcquireOnExit&) = delete;
  char* addr;
};

void run_range(Handover* h, std::size_t begin, std::size_t end) {
  RUDIVIR_TSAN_ACQUIRE(&h->fork);
  ReleaseOnExit release(&h->join);
  ArenaScope scope(h->arena);
  for (std::size_t i = begin; i != end; ++i) h->task(h->context, i);
}

void run_loop(Handover* h) {
  tbb::this_task_arena::isolate([h] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, h->n, 1),
        [h](const tbb::blocked_range<std::size_t>& range) { run_range(h, range.begin(), range.end()); },
        tbb::simple_partitioner());
  });
}

// What the arena runs when the caller hands its call over (a pool thread may run
// it). The hand-over through oneTBB is invisible to ThreadSanitizer, and reading
// the object's own fields comes before any acquire on what they point to, so the
// fork is the object itself: it holds only what was written before the release.
struct DelegatedLoop {
  Handover* h;
  void operator()() const {
    RUDIVIR_TSAN_ACQUIRE(const_cast<DelegatedLoop*>(this));
    ReleaseOnExit release(&h->join);
    ArenaScope scope(h->arena);
    run_loop(h);
  }
};

struct DelegatedBody {
  Handover* h;
  void (*body)(void*);
  void operator()() const {
    RUDIVIR_TSAN_ACQUIRE(const_cast<DelegatedBody*>(this));
    ReleaseOnExit release(&h->join);
    ArenaScope scope(h->arena);
    body(h->context);
  }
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
  Handover handover{n, context, task, arena};
  Handover* h = &handover;
  // Built before the fork: a pool thread may run it when every slot is taken.
  DelegatedLoop delegated{h};
  AcquireOnExit join(&handover.join);
  RUDIVIR_TSAN_RELEASE(&handover.fork);
  RUDIVIR_TSAN_RELEASE(&delegated);
  if (current_arena == arena) {
    run_loop(h);
  } else {
    arena->execute(delegated);
  }
}

void run_within(std::size_t threads, void* context, void (*body)(void*)) {
  InitialisedArena own(threads == 0 ? 1 : threads);
  tbb::task_arena& arena = own.arena;
  Handover handover{0, context, nullptr, &arena};
  DelegatedBody delegated{&handover, body};
  AcquireOnExit joined(&handover.join);
  RUDIVIR_TSAN_RELEASE(&delegated);
  arena.execute(delegated);
}

}  // namespace internal

std::size_t thread_count() {
  tbb::task_arena* arena = current_arena != nullptr ? current_arena : &global_arena();
  return static_cast<std::size_t>(arena->max_concurrency());
}

std::size_t core_count() {
  const int cores = tbb::info::default_concurrency();
  return cores > 0 ? static_cast<std::size_t>(cores) : 1;
}

std::uint64_t task_seed(std::uint64_t base, std::uint64_t index) {
  std::uint64_t z = base + (index + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace rudivir::ml::parallel
