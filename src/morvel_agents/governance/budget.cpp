#include "morvel_agents/governance/budget.h"

#include <cmath>

#include <fmt/format.h>

#include "core/float_format.h"

namespace rudivir::morvel_agents {

namespace {

using zelk::EnvelopeErrorKind;
using zelk::gradient::EnvelopeError;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::expected<std::uint64_t, EnvelopeError> budget_microdollars(double dollars) {
  if (!std::isfinite(dollars) || dollars < 0) {
    EnvelopeError e{EnvelopeErrorKind::AllocationNonFinite};
    e.value = dollars;
    return std::unexpected(e);
  }
  const double micros = std::round(dollars * 1'000'000.0);
  if (micros >= 18446744073709551616.0) {
    EnvelopeError e{EnvelopeErrorKind::AmountOutOfRange};
    e.value = dollars;
    return std::unexpected(e);
  }
  return static_cast<std::uint64_t>(micros);
}

std::string BudgetAmountError::message() const {
  return fmt::format("{}: {} is not a representable budget amount: {}", dimension, core::display_float(amount),
                     envelope.to_string());
}

double budget_remaining_pct(std::uint64_t allocated, std::uint64_t consumed) noexcept {
  if (allocated == 0 || consumed >= allocated) return 0.0;
  return static_cast<double>(allocated - consumed) / static_cast<double>(allocated) * 100.0;
}

GovernanceBudgetTracker::GovernanceBudgetTracker(double budget_usd, GovernanceClock clock) : clock_(std::move(clock)) {
  allocated_.store(budget_microdollars(budget_usd).value_or(0));
}

namespace {

std::expected<std::uint64_t, BudgetAmountError> convert(std::string_view dimension, double amount) {
  auto micros = budget_microdollars(amount);
  if (!micros) return std::unexpected(BudgetAmountError{std::string(dimension), amount, micros.error()});
  return *micros;
}

}  // namespace

template <typename Change>
std::optional<std::uint64_t> GovernanceBudgetTracker::swap_consumed(Change&& change) {
  core::AtomicU64Pair::Value seen = state_.guess();
  bool exact = false;  // whether `seen` was read atomically
  core::SpinBackoff backoff;
  for (;;) {
    const std::optional<std::uint64_t> next = change(seen.low);
    if (!next) {
      // A refusal rests on a real state, never on a guess.
      if (exact) return std::nullopt;
      seen = state_.load();
      exact = true;
      continue;
    }
    if (state_.compare_exchange(seen, {*next, seen.high + 1})) return seen.high;
    exact = true;  // a failed swap hands back the pair it found
    backoff.pause();
  }
}

std::expected<void, BudgetAmountError> GovernanceBudgetTracker::record_allocation(std::string_view dimension,
                                                                                  double amount,
                                                                                  std::optional<core::Uuid> agent_id) {
  auto micros = convert(dimension, amount);
  if (!micros) return std::unexpected(std::move(micros.error()));
  events_.append_if(event(dimension, BudgetEventType::Kind::Allocation, *micros, agent_id), [&](BudgetEvent&) {
    // Saturating, so two huge allocations never wrap into a small total.
    std::uint64_t current = allocated_.load();
    while (!allocated_.compare_exchange_weak(current, saturating_add(current, *micros))) {
    }
    return swap_consumed([](std::uint64_t consumed) { return std::optional(consumed); });
  });
  return {};
}

std::expected<ConsumptionAnswer, BudgetAmountError> GovernanceBudgetTracker::record_consumption(
    std::string_view dimension, double amount, std::optional<core::Uuid> agent_id) {
  auto micros = convert(dimension, amount);
  if (!micros) return std::unexpected(std::move(micros.error()));
  ConsumptionAnswer answer;
  events_.append_if(event(dimension, BudgetEventType::Kind::Consumption, *micros, agent_id), [&](BudgetEvent&) {
    return swap_consumed([&](std::uint64_t consumed) -> std::optional<std::uint64_t> {
      const std::uint64_t allocated = allocated_.load();
      const std::uint64_t next = saturating_add(consumed, *micros);
      if (allocated >= next) return next;
      answer = ConsumptionAnswer{false, *micros, allocated > consumed ? allocated - consumed : 0};
      return std::nullopt;
    });
  });
  return answer;
}

std::expected<std::uint64_t, BudgetAmountError> GovernanceBudgetTracker::record_reclamation(
    std::string_view dimension, double amount, std::optional<core::Uuid> agent_id) {
  auto micros = convert(dimension, amount);
  if (!micros) return std::unexpected(std::move(micros.error()));
  std::uint64_t reclaimed = 0;
  // The amount reclaimed is known only once the swap has taken.
  events_.append_if(event(dimension, BudgetEventType::Kind::Reclamation, 0, agent_id), [&](BudgetEvent& e) {
    auto sequence = swap_consumed([&](std::uint64_t consumed) {
      reclaimed = std::min(consumed, *micros);
      return std::optional(consumed - reclaimed);
    });
    e.amount_microdollars = reclaimed;
    return sequence;
  });
  return reclaimed;
}

BudgetEvent GovernanceBudgetTracker::event(std::string_view dimension, BudgetEventType::Kind kind,
                                           std::uint64_t amount, std::optional<core::Uuid> agent_id) const {
  BudgetEvent e;
  e.dimension = std::string(dimension);
  e.event_type.kind = kind;
  e.amount_microdollars = amount;
  e.timestamp = clock_();
  e.agent_id = agent_id;
  return e;
}

double GovernanceBudgetTracker::remaining_pct() const noexcept {
  return budget_remaining_pct(allocated_.load(), total_consumed());
}

BudgetSnapshot GovernanceBudgetTracker::snapshot() const {
  const std::uint64_t a = allocated_.load();
  const std::uint64_t c = total_consumed();
  std::string zone;
  bool exhausted = false;
  if (a == 0 || c >= a) {
    zone = "blocked";
    exhausted = true;
  } else {
    const double ratio = static_cast<double>(c) / static_cast<double>(a);
    zone = ratio >= 0.95 ? "held" : ratio >= 0.80 ? "flagged" : ratio >= 0.60 ? "warning" : "normal";
  }
  DimensionSnapshot dim{"financial", static_cast<double>(a) / 1e6, static_cast<double>(c) / 1e6,
                        budget_remaining_pct(a, c), std::move(zone)};
  return BudgetSnapshot{{std::move(dim)}, c, clock_(), exhausted};
}

void GovernanceBudgetTracker::reset_consumption() {
  events_.clear_and([&] { swap_consumed([](std::uint64_t) { return std::optional<std::uint64_t>(0); }); });
}

}  // namespace rudivir::morvel_agents
