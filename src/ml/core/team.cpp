#include "ml/core/team.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <vector>

#include "core/spin_pause.h"
#include "ml/core/parallel.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace rudivir::ml::parallel {
namespace internal {
namespace {

// How long a thread spins on a word before it sleeps on it: far longer than the
// gap between two rounds of a loop that a team serves, far shorter than what a
// sleeping thread lets another one do with the core.
constexpr auto kSpinFor = std::chrono::microseconds(20);
// A member waiting for the next round spins at least kSpinFor, and up to twice
// the time from the last round's start to this one's, within kLongestSpin: a
// lead whose rounds take hundreds of microseconds then finds its members awake
// at the next round, not asleep, where waking one costs the lead a system call
// and the member a wake-up that on a virtual machine may take longer than its
// share (which the lead then runs itself).
constexpr auto kLongestSpin = std::chrono::microseconds(500);
// How long a member that starts before the lead waits for it to start.
constexpr auto kLeadStartWithin = std::chrono::milliseconds(1);
// Shares are counted in a word of the lead's.
constexpr std::size_t kLargestTeam = 64;

enum LeadState : std::uint32_t { kNotStarted, kLeading, kFinished };

// The processor the calling thread runs on, or -1 where that is not known.
int current_processor() {
#if defined(__linux__)
  return sched_getcpu();
#else
  return -1;
#endif
}

// Spins (pausing) until ready() or `within` has passed, or until yield() holds
// (checked now and then); whether ready() held.
template <typename Ready, typename Yield>
bool spin_until(Ready&& ready, std::chrono::nanoseconds within, Yield&& yield) {
  std::chrono::steady_clock::time_point until{};
  for (unsigned i = 0;; ++i) {
    if (ready()) return true;
    rudivir::core::spin_pause();
    if (i % 64 == 63) {
      if (yield()) return ready();
      const auto now = std::chrono::steady_clock::now();
      if (i == 63) {
        until = now + within;
      } else if (now >= until) {
        return ready();
      }
    }
  }
}

template <typename Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds within) {
  return spin_until(ready, within, [] { return false; });
}

// Stores a new value in `word` and wakes the threads asleep on it. `asleep`
// counts them; with the counter's increment and the waiter's reread of the word
// both ordered against this store and this load, a waiter either sees the new
// value or is counted here (the sleep itself rechecks the word).
void publish(std::atomic<std::uint32_t>& word, std::uint32_t value, std::atomic<std::uint32_t>& asleep) {
  word.store(value, std::memory_order_seq_cst);
  if (asleep.load(std::memory_order_seq_cst) != 0) word.notify_all();
}

// The value of `word` once it is not `value`: spinning for `spin` (while
// yield() does not hold), then asleep.
template <typename Yield>
std::uint32_t wait_for_change(std::atomic<std::uint32_t>& word, std::uint32_t value,
                              std::atomic<std::uint32_t>& asleep, std::chrono::nanoseconds spin, Yield&& yield) {
  std::uint32_t now = value;
  if (spin_until([&] { return (now = word.load(std::memory_order_acquire)) != value; }, spin, yield)) return now;
  asleep.fetch_add(1, std::memory_order_seq_cst);
  while ((now = word.load(std::memory_order_seq_cst)) == value) word.wait(value, std::memory_order_acquire);
  asleep.fetch_sub(1, std::memory_order_relaxed);
  return now;
}

// Waits until `word` holds `value`, which is the next value it takes.
void wait_for(std::atomic<std::uint32_t>& word, std::uint32_t value, std::atomic<std::uint32_t>& asleep) {
  if (spin_until([&] { return word.load(std::memory_order_acquire) == value; }, kSpinFor)) return;
  asleep.fetch_add(1, std::memory_order_seq_cst);
  for (std::uint32_t now; (now = word.load(std::memory_order_seq_cst)) != value;)
    word.wait(now, std::memory_order_acquire);
  asleep.fetch_sub(1, std::memory_order_relaxed);
}

// One share's hand-over, in a cache line of its own: only the lead and the
// share's member touch it.
struct alignas(64) ShareSlot {
  // The last round whose share was taken, by its member or the lead; every
  // share of every round is taken by one of them before the next round, so a
  // share of round r is free exactly while this holds r - 1.
  std::atomic<std::uint32_t> taken{0};
  // The last round whose share its member finished.
  std::atomic<std::uint32_t> done{0};
  std::exception_ptr error;  // of the current round's share
};

}  // namespace

struct TeamState {
  explicit TeamState(std::size_t size) : slots(size) {}

  static Team team(TeamState* state, std::size_t size) { return Team(state, size); }

  // Written by the lead, read by every member after every round number.
  alignas(64) std::atomic<std::uint32_t> round{0};
  std::atomic<std::uint32_t> lead{kNotStarted};
  // The processor the lead ran on when it handed out the last round.
  std::atomic<int> lead_processor{-1};
  void* context = nullptr;  // the current round's, written before its number
  void (*share)(void*, std::size_t) = nullptr;
  std::uint32_t last_round = 0;  // the lead's own count
  // Threads asleep: members on the round number, the lead on a share's done.
  alignas(64) std::atomic<std::uint32_t> members_asleep{0};
  std::atomic<std::uint32_t> lead_asleep{0};
  std::vector<ShareSlot> slots;

  void run_member(std::size_t i);
  void finish() {
    lead.store(kFinished, std::memory_order_release);
    publish(round, ++last_round, members_asleep);
  }
};

void TeamState::run_member(std::size_t i) {
  if (!spin_until([&] { return lead.load(std::memory_order_acquire) != kNotStarted; }, kLeadStartWithin)) return;
  ShareSlot& slot = slots[i];
  std::uint32_t r = round.load(std::memory_order_acquire);
  auto seen = std::chrono::steady_clock::now();  // when round r was seen
  std::chrono::nanoseconds period = kSpinFor;     // the last time from one round to the next
  for (;;) {
    if (lead.load(std::memory_order_acquire) == kFinished) return;
    std::uint32_t free = r - 1;
    // Taking the share holds the lead in round r until it is done, so the
    // round's context stays put while the share reads it.
    if (slot.taken.compare_exchange_strong(free, r, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      try {
        share(context, i);
      } catch (...) {
        slot.error = std::current_exception();
      }
      publish(slot.done, r, lead_asleep);
    }
    // A member spinning on the lead's processor keeps the lead off it (the
    // scheduler may place pool threads there): it sleeps at once instead.
    r = wait_for_change(round, r, members_asleep,
                        std::clamp<std::chrono::nanoseconds>(2 * period, kSpinFor, kLongestSpin), [&] {
                          const int mine = current_processor();
                          return mine >= 0 && mine == lead_processor.load(std::memory_order_relaxed);
                        });
    const auto now = std::chrono::steady_clock::now();
    period = now - seen;
    seen = now;
  }
}

namespace {

struct FinishOnExit {
  explicit FinishOnExit(TeamState& state) : state(state) {}
  ~FinishOnExit() { state.finish(); }
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;
  TeamState& state;
};

}  // namespace

void run_team(std::size_t members, void* context, void (*lead)(void*, Team&)) {
  const std::size_t size = std::min({members, thread_count(), core_count(), kLargestTeam});
  if (size <= 1) {
    Team alone = TeamState::team(nullptr, 1);
    lead(context, alone);
    return;
  }
  TeamState state(size);
  Team team = TeamState::team(&state, size);
  // Member 0 is the lead. Nothing waits for a member that has not taken a
  // share, so the pool may start the members in any order, late or only once
  // the lead is done.
  for_each(size, [&](std::size_t i) {
    if (i != 0) {
      state.run_member(i);
      return;
    }
    state.lead.store(kLeading, std::memory_order_release);
    FinishOnExit finish(state);
    lead(context, team);
  });
}

}  // namespace internal

void Team::run_round(void* context, void (*share)(void*, std::size_t)) {
  if (size_ == 1) {
    share(context, 0);
    return;
  }
  internal::TeamState& t = *state_;
  const std::uint32_t r = ++t.last_round;
  t.context = context;
  t.share = share;
  t.lead_processor.store(internal::current_processor(), std::memory_order_relaxed);
  internal::publish(t.round, r, t.members_asleep);
  bool failed = false;
  try {
    share(context, 0);
  } catch (...) {
    t.slots[0].error = std::current_exception();
    failed = true;
  }
  std::uint64_t mine = 0;  // the shares the lead took
  for (std::size_t j = 1; j < size_; ++j) {
    // Reads first: a share its member has taken (or finished) is left alone, so
    // the line goes on serving the member without a write of the lead's.
    internal::ShareSlot& slot = t.slots[j];
    if (slot.done.load(std::memory_order_acquire) == r || slot.taken.load(std::memory_order_relaxed) == r) continue;
    std::uint32_t free = r - 1;
    if (!slot.taken.compare_exchange_strong(free, r, std::memory_order_acq_rel, std::memory_order_relaxed))
      continue;
    mine |= std::uint64_t{1} << j;
    if (failed) continue;
    try {
      share(context, j);
    } catch (...) {
      t.slots[j].error = std::current_exception();
      failed = true;
    }
  }
  for (std::size_t j = 1; j < size_; ++j)
    if ((mine >> j & 1) == 0) internal::wait_for(t.slots[j].done, r, t.lead_asleep);
  std::exception_ptr first;
  for (auto& slot : t.slots) {
    if (slot.error && !first) first = slot.error;
    slot.error = nullptr;
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace rudivir::ml::parallel
