/*
 * Gates spending against a cap that renews with each window. Every public operation that touches
 * the ledger follows one path: read the clock, lock, let roll_over move start_ and reset the
 * ledger if a window has ended, then act on the ledger. Even the plain queries can therefore
 * change state, which is why they are not const. Rolling windows advance by whole durations from
 * their creation time, while calendar windows jump to the start of the current period.
 */
#include "morvel/budget_window.h"

#include <fmt/format.h>

#include <limits>

namespace rudivir::morvel {
namespace {

// Floors rather than truncates, so times before 1970 round down too: -1 ns becomes -1 us, not 0.
std::int64_t unix_micros(UtcTime t) {
  return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::string optional_micros(const std::optional<std::int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  // Compares against max - b, which cannot wrap, instead of testing a sum that already might have.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

UtcTime calendar_period_start(UtcTime now, CalendarUnit unit) {
  using namespace std::chrono;
  const sys_days day = floor<days>(now);
  switch (unit) {
    case CalendarUnit::Day: return day;
    case CalendarUnit::Week: {
      // c_encoding counts from Sunday (0); Monday starts the week.
      const unsigned since_monday = (weekday(day).c_encoding() + 6) % 7;
      // A Wednesday is encoded as 3, so (3 + 6) % 7 = 2 days back; a Sunday gives 6 and so ends
      // its week.
      return day - days(since_monday);
    }
    case CalendarUnit::Month: {
      const year_month_day ymd(day);
      return sys_days(ymd.year() / ymd.month() / 1);
    }
  }
  return day;
}

std::string WindowReservationError::message() const {
  if (kind == Kind::OutsideWindow) {
    return fmt::format(
        "budget window reservation denied: now ({}us) is outside the active window span (from={}, until={})", now,
        optional_micros(active_from), optional_micros(active_until));
  }
  return fmt::format(
      "budget window reservation denied: cannot reserve {} microdollars (window cap={}, used={}, remaining={})",
      requested, cap, used, remaining);
}

BudgetWindow::BudgetWindow(std::uint64_t cap, std::optional<std::uint64_t> rolling_secs, CalendarUnit unit,
                           std::shared_ptr<const BudgetClockSource> clock, std::optional<UtcTime> from,
                           std::optional<UtcTime> until)
    : cap_(cap),
      rolling_secs_(rolling_secs),
      unit_(unit),
      clock_(clock ? std::move(clock) : std::make_shared<SystemBudgetClock>()),
      active_from_(from),
      active_until_(until),
      ledger_(cap) {
  // The initialisers have already replaced a null clock with the system clock, so this call needs
  // no check.
  const UtcTime created = clock_->now();
  start_ = rolling_secs_ ? created : calendar_period_start(created, unit_);
}

std::unique_ptr<BudgetWindow> BudgetWindow::rolling(std::uint64_t cap_microdollars, std::uint64_t duration_secs,
                                                    std::shared_ptr<const BudgetClockSource> clock,
                                                    std::optional<UtcTime> active_from,
                                                    std::optional<UtcTime> active_until) {
  // The minimum of 1 also keeps roll_over from dividing by zero. Day is only a filler: the unit is
  // not read when a duration is present.
  return std::unique_ptr<BudgetWindow>(new BudgetWindow(cap_microdollars, std::max<std::uint64_t>(duration_secs, 1),
                                                        CalendarUnit::Day, std::move(clock), active_from,
                                                        active_until));
}

std::unique_ptr<BudgetWindow> BudgetWindow::calendar(std::uint64_t cap_microdollars, CalendarUnit unit,
                                                     std::shared_ptr<const BudgetClockSource> clock,
                                                     std::optional<UtcTime> active_from,
                                                     std::optional<UtcTime> active_until) {
  return std::unique_ptr<BudgetWindow>(
      new BudgetWindow(cap_microdollars, std::nullopt, unit, std::move(clock), active_from, active_until));
}

UtcTime BudgetWindow::now() const { return clock_->now(); }

// The caller must hold mutex_, because start_ and the ledger have to change together.
void BudgetWindow::roll_over(UtcTime now) {
  if (rolling_secs_) {
    // Truncated toward zero; a clock that went back gives a negative count and never rolls.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < *rolling_secs_) return;
    // At most `elapsed` seconds: stays on the grid start + k * duration without overflow.
    const std::uint64_t step = *rolling_secs_ * (static_cast<std::uint64_t>(elapsed) / *rolling_secs_);
    // With a 60 s duration and 150 s elapsed, the step is 60 * 2 = 120, so the new window is
    // already 30 s old.
    start_ += std::chrono::seconds(static_cast<std::int64_t>(step));
  } else {
    const UtcTime period = calendar_period_start(now, unit_);
    // The same period, or an earlier one after the clock went back, keeps the current account.
    if (period <= start_) return;
    start_ = period;
  }
  // One reset is enough however many windows passed unused; nothing carries over from them.
  ledger_.reset(cap_);
}

std::expected<void, WindowReservationError> BudgetWindow::try_reserve(std::uint64_t amount) {
  // Read before locking, so a caller that waited may bring a time older than start_; roll_over
  // then leaves the window as it is.
  const UtcTime t = now();
  std::lock_guard lock(mutex_);
  roll_over(t);
  if ((active_from_ && t < *active_from_) || (active_until_ && t >= *active_until_)) {
    WindowReservationError e{WindowReservationError::Kind::OutsideWindow};
    e.now = unix_micros(t);
    if (active_from_) e.active_from = unix_micros(*active_from_);
    if (active_until_) e.active_until = unix_micros(*active_until_);
    return std::unexpected(std::move(e));
  }
  if (auto ok = ledger_.try_reserve(amount); !ok) {
    WindowReservationError e{WindowReservationError::Kind::OverWindowCap};
    e.requested = amount;
    e.cap = cap_;
    // The ledger reports its two parts separately; their sum is capped so that the message cannot
    // show a wrapped figure.
    e.used = sat_add(ok.error().reserved, ok.error().committed);
    e.remaining = ok.error().remaining;
    return std::unexpected(std::move(e));
  }
  return {};
}

// The active span is not tested here: spending is booked even when it is reported after the span
// has closed.
void BudgetWindow::record(std::uint64_t reserved, std::uint64_t actual) {
  const UtcTime t = now();
  std::lock_guard lock(mutex_);
  roll_over(t);
  ledger_.record(reserved, actual);
}

std::uint64_t BudgetWindow::remaining_microdollars() {
  const UtcTime t = now();
  std::lock_guard lock(mutex_);
  roll_over(t);
  return ledger_.remaining();
}

WindowSnapshot BudgetWindow::snapshot() {
  const UtcTime t = now();
  std::lock_guard lock(mutex_);
  roll_over(t);
  const BudgetSnapshot s = ledger_.snapshot();
  // The lock is still held, so remaining belongs to the same state as the other figures.
  return WindowSnapshot{cap_, s.reserved, s.committed, ledger_.remaining(), unix_micros(start_)};
}

}  // namespace rudivir::morvel
