#include "mcp/transport/internal/lone_call.h"

#include <algorithm>

#include "core/async/block_on.h"

namespace rudivir::mcp::internal {

namespace {

thread_local bool t_lone = false;
thread_local std::optional<LoneClock::time_point> t_deadline;
thread_local void (*t_expire)(void*) = nullptr;
thread_local void* t_expire_arg = nullptr;

}  // namespace

std::optional<LoneClock::time_point> lone_call_deadline() noexcept {
  // Only work of the caller's own loop may wait so: a thread that runs other work
  // meanwhile (a pool's) must keep going round its loop.
  if (!t_lone || !core::async::drives_caller_loop()) return std::nullopt;
  return t_deadline;
}

LoneCallScope::LoneCallScope() noexcept : previous_(t_lone) { t_lone = true; }

LoneCallScope::~LoneCallScope() { t_lone = previous_; }

LoneDeadlineScope::LoneDeadlineScope(LoneClock::duration wait) noexcept {
  if (!t_lone) return;
  t_deadline = LoneClock::now() + std::clamp(wait, LoneClock::duration::zero(), kLongestOwnWait);
  set_ = true;
}

LoneDeadlineScope::~LoneDeadlineScope() {
  if (set_) t_deadline.reset();
}

LoneExpiryScope::LoneExpiryScope(void (*expire)(void*), void* arg) noexcept {
  t_expire = expire;
  t_expire_arg = arg;
}

LoneExpiryScope::~LoneExpiryScope() {
  t_expire = nullptr;
  t_expire_arg = nullptr;
}

void lone_deadline_passed() noexcept {
  if (t_expire == nullptr) return;
  void (*expire)(void*) = t_expire;
  t_expire = nullptr;  // once: the call's wait ends with it
  expire(t_expire_arg);
}

}  // namespace rudivir::mcp::internal
