#include "ml/decomposition/internal/grouped_loop.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/spin_pause.h"

namespace rudivir::ml::decomposition_internal {

namespace {

// What the participants share. Rounds count from 1; an item is taken in round r
// by moving its mark from r − 1 to r, so a participant still looking at an
// earlier round can take nothing. Each participant takes its own share of the
// items first, so an item's rows stay in one core's cache from round to round,
// then whatever is left.
struct Rounds {
  Rounds(std::size_t participants, std::size_t items, void* context, void (*item)(void*, std::size_t),
         bool (*between)(void*))
      : participants(participants), items(items), context(context), item(item), between(between), marks(items) {}

  std::size_t participants, items;
  void* context;
  void (*item)(void*, std::size_t);
  bool (*between)(void*);
  std::vector<std::atomic<std::uint64_t>> marks;
  alignas(64) std::atomic<std::uint64_t> round{1};
  alignas(64) std::atomic<std::size_t> finished{0};
  alignas(64) std::atomic<std::size_t> arrived{0};
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  std::exception_ptr failure;

  void fail() {
    {
      const std::lock_guard lock(failure_lock);
      if (!failure) failure = std::current_exception();
    }
    stop.store(true, std::memory_order_release);
  }

  // Runs item i of round r if no one has; false once the rounds are over.
  bool try_item(std::uint64_t r, std::size_t i) {
    std::uint64_t before = r - 1;
    if (marks[i].load(std::memory_order_relaxed) != before ||
        !marks[i].compare_exchange_strong(before, r, std::memory_order_acq_rel))
      return true;
    try {
      item(context, i);
    } catch (...) {
      fail();
      return false;
    }
    if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 != items) return true;
    // The last item of the round: the step between rounds, then the next round.
    bool more = false;
    try {
      more = between(context);
    } catch (...) {
      fail();
      return false;
    }
    if (!more) {
      stop.store(true, std::memory_order_release);
      return false;
    }
    finished.store(0, std::memory_order_relaxed);
    round.store(r + 1, std::memory_order_release);
    return true;
  }

  // Takes items until every round is done; between rounds it waits for the next,
  // spinning briefly, then yielding the core.
  void take_part() {
    const std::size_t slot = arrived.fetch_add(1, std::memory_order_relaxed) % participants;
    const std::size_t home = items * slot / participants;
    std::uint64_t seen = 0;
    unsigned idle = 0;
    for (;;) {
      if (stop.load(std::memory_order_acquire)) return;
      const std::uint64_t r = round.load(std::memory_order_acquire);
      if (r == seen) {
        if (++idle < 4096) {
          core::spin_pause();
        } else {
          std::this_thread::yield();
        }
        continue;
      }
      idle = 0;
      seen = r;
      for (std::size_t step = 0; step < items; ++step)
        if (!try_item(r, (home + step) % items)) return;
    }
  }
};

}  // namespace

void run_rounds(std::size_t participants, std::size_t items, void* context, void (*item)(void*, std::size_t),
                bool (*between)(void*)) {
  if (items == 0) {
    while (between(context)) {
    }
    return;
  }
  Rounds rounds(std::max<std::size_t>(participants, 1), items, context, item, between);
  if (participants <= 1) {
    rounds.take_part();
  } else {
    // A participant the pool starts after the last round finds the stop and leaves.
    parallel::for_each(participants, [&](std::size_t) { rounds.take_part(); });
  }
  if (rounds.failure) std::rethrow_exception(rounds.failure);
}

}  // namespace rudivir::ml::decomposition_internal
