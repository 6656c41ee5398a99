/*
 * Supplies UTC times in nanoseconds, from the system clock or from a mutex-guarded value that
 * copies of a manual clock share.
 */
#include "morvel/budget_clock.h"

namespace rudivir::morvel {

UtcTime SystemBudgetClock::now() const {
  // The cast fixes the unit, since the system clock's tick differs between platforms.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

ManualBudgetClock::ManualBudgetClock(std::int64_t epoch_secs) : state_(std::make_shared<State>()) {
  state_->time = UtcTime(std::chrono::seconds(epoch_secs));
}

UtcTime ManualBudgetClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->time;
}

void ManualBudgetClock::set(UtcTime time) {
  std::lock_guard lock(state_->mutex);
  state_->time = time;
}

void ManualBudgetClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(state_->mutex);
  state_->time += by;
}

}  // namespace rudivir::morvel
