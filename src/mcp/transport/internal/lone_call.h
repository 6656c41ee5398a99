// A call driven alone on its caller's thread (drive_call_here): nothing but that call's own
// work runs on the thread's loop, so while it waits for its reply the thread may sleep in a
// wait of its own (a condition variable, a poll of the pipe) instead of in the loop's
// reactor, which costs descriptor registrations and a wake through the loop's scheduler.
// Such a wait ends by the deadline the session sets here. A session call sent with
// StdioTransport::send_until has no timer of its own: the transport ends the call at that
// deadline itself (a wait on the loop that finds the deadline passed runs the expiry set
// here); any other send keeps its caller's timer, which takes over from there.
#pragma once

#include <chrono>
#include <optional>

namespace rudivir::mcp::internal {

using LoneClock = std::chrono::steady_clock;

// A wait of its own ends by this much at the latest; a longer time-out is left to a timer.
inline constexpr LoneClock::duration kLongestOwnWait = std::chrono::hours(1);

// While this thread drives one call alone, and the session awaits the reply to that call's
// request on the thread's own loop: the request's deadline; none otherwise.
std::optional<LoneClock::time_point> lone_call_deadline() noexcept;

// Marks this thread as driving one call alone for its lifetime.
class LoneCallScope {
 public:
  LoneCallScope() noexcept;
  ~LoneCallScope();
  LoneCallScope(const LoneCallScope&) = delete;
  LoneCallScope& operator=(const LoneCallScope&) = delete;

 private:
  bool previous_;
};

// Sets the deadline of the request awaited on this thread (when it drives a call alone)
// for the scope's lifetime.
class LoneDeadlineScope {
 public:
  explicit LoneDeadlineScope(LoneClock::duration wait) noexcept;
  ~LoneDeadlineScope();
  LoneDeadlineScope(const LoneDeadlineScope&) = delete;
  LoneDeadlineScope& operator=(const LoneDeadlineScope&) = delete;

 private:
  bool set_ = false;
};

// While a call alone on this thread awaits its reply on the loop without a timer: what ends
// that wait once a wait of the thread's own finds the deadline passed.
class LoneExpiryScope {
 public:
  LoneExpiryScope(void (*expire)(void*), void* arg) noexcept;
  ~LoneExpiryScope();
  LoneExpiryScope(const LoneExpiryScope&) = delete;
  LoneExpiryScope& operator=(const LoneExpiryScope&) = delete;
};

// Runs the expiry of the call this thread drives alone, if one is set (see LoneExpiryScope).
void lone_deadline_passed() noexcept;

}  // namespace rudivir::mcp::internal
