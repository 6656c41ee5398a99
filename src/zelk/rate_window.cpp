/*
 * Keeps, for each limited operation, a queue of the times of its counted calls and decides from it
 * whether one more fits. A check finds the limit, drops expired times, then either refuses or
 * records the new time, all on the queue under one mutex.
 */
#include "zelk/rate_window.h"

#include <fmt/format.h>

#include <algorithm>

namespace rudivir::zelk {

RateLimiter::RateLimiter(std::vector<qorv::RateLimit> limits, std::function<core::Timestamp()> clock, bool hold)
    : limits_(std::move(limits)), clock_(std::move(clock)), hold_(hold) {}

RateWindowResult RateLimiter::check(std::string_view operation) {
  auto limit = std::find_if(limits_.begin(), limits_.end(),
                            [&](const qorv::RateLimit& l) { return l.operation == operation; });
  // The default result is NoLimit. When two limits name the operation, the first one applies.
  if (limit == limits_.end()) return {};
  const core::Timestamp now = clock_();
  std::lock_guard lock(mutex_);
  auto it = calls_.find(operation);
  if (it == calls_.end()) it = calls_.emplace(std::string(operation), std::deque<core::Timestamp>{}).first;
  auto& calls = it->second;
  // Drop calls older than the window; one exactly a window old has left it.
  const std::int64_t window = static_cast<std::int64_t>(std::min<std::uint64_t>(limit->window_seconds, INT64_MAX / 2));
  // With a 60 second window, a call made at 100.5 s leaves at 160.5 s.
  while (!calls.empty() && (now.secs - calls.front().secs > window ||
                            (now.secs - calls.front().secs == window && now.nanos >= calls.front().nanos)))
    calls.pop_front();
  // Refused calls are not queued, so retrying does not prolong the refusal.
  if (calls.size() >= limit->max_count) {
    std::string text = fmt::format(
        "rate limit exceeded for operation '{}': {} invocations in the last {} seconds meets or exceeds max_count {}",
        operation, calls.size(), limit->window_seconds, limit->max_count);
    return {hold_ ? RateWindowResult::Kind::RequiresApproval : RateWindowResult::Kind::Exceeded, std::move(text)};
  }
  calls.push_back(now);
  return {RateWindowResult::Kind::Within, {}};
}

}  // namespace rudivir::zelk
