#include "ml/engine/internal/fast_clock.h"

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) && defined(__linux__)
#include <cpuid.h>
#include <fcntl.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cstring>
#define RUDIVIR_FAST_CLOCK_COUNTER 1
#endif

namespace rudivir::ml::internal {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(RUDIVIR_FAST_CLOCK_COUNTER)

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Invariant: CPUID leaf 0x80000007, EDX bit 8.
bool invariant_counter() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000007u) return false;
  if (__get_cpuid(0x80000007u, &a, &b, &c, &d) == 0) return false;
  return (d & (1u << 8)) != 0;
}

// The kernel keeps its clocks by the counter only while the cores' counters agree
// (it checks them when a core comes up and watches them after); otherwise it moves
// to another clock source.
bool kernel_keeps_time_by_counter() {
  const int fd = ::open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[16] = {};
  const ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  return n >= 3 && std::strncmp(text, "tsc", 3) == 0 && (n == 3 || text[3] == '\n');
}

struct Reading {
  std::uint64_t ticks = 0;
  std::int64_t ns = 0;
};

// Both clocks at one moment: the counter halfway through a steady_clock read, the
// tightest of a few tries (a try that was interrupted is far wider).
Reading read_both() {
  Reading best;
  std::uint64_t best_width = ~std::uint64_t{0};
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t before = __rdtsc();
    const std::int64_t ns = steady_ns();
    const std::uint64_t after = __rdtsc();
    if (after >= before && after - before < best_width) {
      best_width = after - before;
      best = {before + (after - before) / 2, ns};
    }
  }
  return best;
}

class CounterClock {
 public:
  CounterClock() {
    if (!invariant_counter() || !kernel_keeps_time_by_counter()) return;
    const Reading first = read_both();
    // A first rate from a short wait; it is measured again, over ever longer spans,
    // as the clock is used.
    constexpr std::int64_t kFirstSpanNs = 200'000;
    while (steady_ns() - first.ns < kFirstSpanNs) {
    }
    const Reading second = read_both();
    if (second.ticks <= first.ticks || second.ns <= first.ns) return;
    origin_ = first;
    const double rate = static_cast<double>(second.ns - first.ns) / static_cast<double>(second.ticks - first.ticks);
    ns_per_tick_.store(rate, std::memory_order_relaxed);
    measured_at_.store(second.ticks, std::memory_order_relaxed);
    ticks_per_second_ = static_cast<std::uint64_t>(1e9 / rate);
    usable_ = true;
  }

  bool usable() const noexcept { return usable_; }

  Clock::time_point now() noexcept {
    const std::uint64_t ticks = __rdtsc();
    if (ticks < origin_.ticks) return Clock::now();
    std::uint64_t measured = measured_at_.load(std::memory_order_relaxed);
    // Measured again once the span since the last measurement reaches the span
    // before it (so early on the rate quickly gets exact), then once a second.
    const std::uint64_t since = ticks >= measured ? ticks - measured : 0;
    if ((since >= ticks_per_second_ || since >= measured - origin_.ticks) &&
        measured_at_.compare_exchange_strong(measured, ticks, std::memory_order_relaxed)) {
      measure_rate();
    }
    const double rate = ns_per_tick_.load(std::memory_order_relaxed);
    const auto ns = origin_.ns + static_cast<std::int64_t>(static_cast<double>(ticks - origin_.ticks) * rate);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
  }

 private:
  // Out of line: a stamp that needs no measurement saves no registers for one.
  [[gnu::noinline, gnu::cold]] void measure_rate() noexcept {
    const Reading r = read_both();
    if (r.ticks > origin_.ticks && r.ns > origin_.ns) {
      ns_per_tick_.store(static_cast<double>(r.ns - origin_.ns) / static_cast<double>(r.ticks - origin_.ticks),
                         std::memory_order_relaxed);
    }
  }

  bool usable_ = false;
  Reading origin_;
  std::uint64_t ticks_per_second_ = 0;
  std::atomic<double> ns_per_tick_{0.0};
  std::atomic<std::uint64_t> measured_at_{0};
};

// Made on first use, out of line, so a stamp's own path saves no registers for it.
[[gnu::noinline]] CounterClock& make_counter_clock() noexcept {
  static CounterClock clock;
  return clock;
}

// Set once the clock exists; every later stamp reads it and nothing else.
std::atomic<CounterClock*> made_clock{nullptr};

CounterClock& counter_clock() noexcept {
  if (CounterClock* clock = made_clock.load(std::memory_order_acquire)) return *clock;
  CounterClock& clock = make_counter_clock();
  made_clock.store(&clock, std::memory_order_release);
  return clock;
}

#endif

}  // namespace

Clock::time_point fast_now() noexcept {
#if defined(RUDIVIR_FAST_CLOCK_COUNTER)
  CounterClock& clock = counter_clock();
  if (clock.usable()) return clock.now();
#endif
  return Clock::now();
}

bool fast_now_uses_counter() noexcept {
#if defined(RUDIVIR_FAST_CLOCK_COUNTER)
  return counter_clock().usable();
#else
  return false;
#endif
}

}  // namespace rudivir::ml::internal
