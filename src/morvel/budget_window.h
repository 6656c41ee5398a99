// BudgetWindow: a fail-closed spending gate with a cap per window, either a rolling span
// of whole seconds or a UTC calendar day, week (from Monday) or month. Each operation
// reads the window's clock, takes the window's lock, rolls the window over when due (a
// fresh account: reserved and committed 0) and then acts, so rollover, the active-span
// test and the reservation are one step.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "morvel/budget_clock.h"
#include "morvel/cost_tracker.h"

namespace rudivir::morvel {

enum class CalendarUnit : std::uint8_t { Day, Week, Month };

// Midnight UTC of the day, of the Monday on or before it, or of the month's first day.
UtcTime calendar_period_start(UtcTime now, CalendarUnit unit);

struct WindowSnapshot {
  std::uint64_t cap = 0;
  std::uint64_t reserved = 0;
  std::uint64_t committed = 0;
  std::uint64_t remaining = 0;
  std::int64_t window_start_unix_micros = 0;
};

struct WindowReservationError {
  enum class Kind : std::uint8_t { OutsideWindow, OverWindowCap };
  Kind kind = Kind::OverWindowCap;
  // OutsideWindow: Unix microseconds.
  std::int64_t now = 0;
  std::optional<std::int64_t> active_from;
  std::optional<std::int64_t> active_until;
  // OverWindowCap.
  std::uint64_t requested = 0;
  std::uint64_t cap = 0;
  std::uint64_t used = 0;
  std::uint64_t remaining = 0;
  // "budget window reservation denied: now ({}us) is outside the active window span
  // (from=Some(..)|None, until=...)", "budget window reservation denied: cannot reserve {}
  // microdollars (window cap={}, used={}, remaining={})".
  std::string message() const;
};

class BudgetWindow {
 public:
  // A duration of 0 is raised to one second. The first window starts at creation.
  static std::unique_ptr<BudgetWindow> rolling(std::uint64_t cap_microdollars, std::uint64_t duration_secs,
                                               std::shared_ptr<const BudgetClockSource> clock = nullptr,
                                               std::optional<UtcTime> active_from = std::nullopt,
                                               std::optional<UtcTime> active_until = std::nullopt);
  // The first window starts at the calendar start of the creation time.
  static std::unique_ptr<BudgetWindow> calendar(std::uint64_t cap_microdollars, CalendarUnit unit,
                                                std::shared_ptr<const BudgetClockSource> clock = nullptr,
                                                std::optional<UtcTime> active_from = std::nullopt,
                                                std::optional<UtcTime> active_until = std::nullopt);

  // Denied outside [active_from, active_until) and over the cap; nothing else reserves.
  std::expected<void, WindowReservationError> try_reserve(std::uint64_t amount);
  // Releases `reserved` (floored at 0) and commits `actual` (saturating); after a
  // rollover both land in the new window. Never denied.
  void record(std::uint64_t reserved, std::uint64_t actual);
  std::uint64_t remaining_microdollars();
  WindowSnapshot snapshot();

  std::uint64_t cap_microdollars() const noexcept { return cap_; }

 private:
  BudgetWindow(std::uint64_t cap, std::optional<std::uint64_t> rolling_secs, CalendarUnit unit,
               std::shared_ptr<const BudgetClockSource> clock, std::optional<UtcTime> from,
               std::optional<UtcTime> until);
  UtcTime now() const;
  void roll_over(UtcTime now);

  std::uint64_t cap_;
  std::optional<std::uint64_t> rolling_secs_;  // absent: calendar
  CalendarUnit unit_ = CalendarUnit::Day;
  std::shared_ptr<const BudgetClockSource> clock_;
  std::optional<UtcTime> active_from_;
  std::optional<UtcTime> active_until_;

  std::mutex mutex_;
  BudgetTracker ledger_;
  UtcTime start_{};
};

}  // namespace rudivir::morvel
