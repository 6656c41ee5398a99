// A call driven alone on its caller's thread (drive_call_here): nothing but that call's own
// work runs on the thread's loop, so while it waits for its reply the thread may sleep in a
// wait of its own (a condition variable, a poll of the pipe) instead of in the loop's
// reactor, which costs descriptor registrations and a wake through the loop's scheduler.
// The request's time-out stays with its timer on the loop: such a wait ends by the
// deadline the session sets here, and the loop takes over from there.
#pragma once

#include <chrono>
#include <optional>

namespace rudivir::mcp::internal {

using LoneClock = std::chrono::steady_clock;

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

}  // namespace rudivir::mcp::internal
