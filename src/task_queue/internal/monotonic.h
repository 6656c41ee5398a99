// Points on the monotonic clock a duration away from now, refusing sums the
// clock cannot represent (its range ends some 292 years after boot).
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>

#include "core/duration.h"

namespace rudivir::task_queue::internal {

inline std::optional<std::chrono::steady_clock::time_point> monotonic_after(
    std::chrono::steady_clock::time_point now, core::Duration d) {
  using Clock = std::chrono::steady_clock;
  using Rep = Clock::duration::rep;
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  const Rep room = Clock::time_point::max().time_since_epoch().count() - now.time_since_epoch().count();
  if (room < 0 || d.as_nanos() > static_cast<unsigned __int128>(room)) return std::nullopt;
  return now + Clock::duration(static_cast<Rep>(d.as_nanos()));
}

}  // namespace rudivir::task_queue::internal
