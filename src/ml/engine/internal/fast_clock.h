// steady_clock instants read in a few nanoseconds, for stamps taken on every
// request (latencies, expiry checks). Where it is safe the processor's
// time-stamp counter is read and turned into a steady_clock instant: an x86
// counter that runs at one rate through every power state (invariant) and that
// the kernel itself keeps its monotonic clock by, which it does only while the
// counters of all cores agree. The rate is measured against steady_clock when
// the clock is first used and measured again at most once a second over the
// whole time since, and every instant is computed from the first reading, so an
// instant stays within microseconds of steady_clock's. Anywhere else each call
// is steady_clock::now().
#pragma once

#include <chrono>

namespace rudivir::ml::internal {

std::chrono::steady_clock::time_point fast_now() noexcept;

// Whether fast_now reads the time-stamp counter in this process.
bool fast_now_uses_counter() noexcept;

}  // namespace rudivir::ml::internal
