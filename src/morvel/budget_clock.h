// The clocks that budget windows read: the system clock and a manual clock whose
// owner sets or advances it (tests, simulations); holders of one manual clock share it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace rudivir::morvel {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

class BudgetClockSource {
 public:
  virtual ~BudgetClockSource() = default;
  virtual UtcTime now() const = 0;
};

class SystemBudgetClock final : public BudgetClockSource {
 public:
  UtcTime now() const override;
};

class ManualBudgetClock final : public BudgetClockSource {
 public:
  explicit ManualBudgetClock(std::int64_t epoch_secs = 0);
  UtcTime now() const override;
  void set(UtcTime time);
  void advance(std::chrono::nanoseconds by);

 private:
  struct State {
    std::mutex mutex;
    UtcTime time;
  };
  std::shared_ptr<State> state_;
};

}  // namespace rudivir::morvel
