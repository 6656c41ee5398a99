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

std::expected<void, BudgetAmountError> GovernanceBudgetTracker::record_allocation(std::string_view dimension,
                                                                                  double amount,
                                                                                  std::optional<core::Uuid> agent_id) {
  auto micros = convert(dimension, amount);
  if (!micros) return std::unexpected(std::move(micros.error()));
  // Saturating, so two huge allocations never wrap into a small total.
  std::uint64_t current = allocated_.load();
  while (!allocated_.compare_exchange_weak(current, saturating_add(current, *micros))) {
  }
  book(dimension, BudgetEventType::Kind::Allocation, *micros, agent_id);
  return {};
}

std::expected<ConsumptionAnswer, BudgetAmountError> GovernanceBudgetTracker::record_consumption(
    std::string_view dimension, double amount, std::optional<core::Uuid> agent_id) {
  auto micros = convert(dimension, amount);
  if (!micros) return std::unexpected(std::move(micros.error()));
  std::uint64_t consumed = consumed_.load();
  for (;;) {
    const std::uint64_t allocated = allocated_.load();
    const std::uint64_t next = saturating_add(consumed, *micros);
    if (allocated < next)
      return ConsumptionAnswer{false, *micros, allocated > consumed ? allocated - consumed : 0};
    if (consumed_.compare_exchange_weak(consumed, next)) break;
  }
  book(dimension, BudgetEventType::Kind::Consumption, *micros, agent_id);
  return ConsumptionAnswer{true, 0, 0};
}

std::expected<std::uint64_t, BudgetAmountError> GovernanceBudgetTracker::record_reclamation(
    std::string_view dimension, double amount, std::optional<core::Uuid> agent_id) {
  auto micros = convert(dimension, amount);
  if (!micros) return std::unexpected(std::move(micros.error()));
  std::uint64_t consumed = consumed_.load();
  std::uint64_t reclaimed = 0;
  do {
    reclaimed = std::min(consumed, *micros);
  } while (!consumed_.compare_exchange_weak(consumed, consumed - reclaimed));
  book(dimension, BudgetEventType::Kind::Reclamation, reclaimed, agent_id);
  return reclaimed;
}

void GovernanceBudgetTracker::book(std::string_view dimension, BudgetEventType::Kind kind, std::uint64_t amount,
                                   std::optional<core::Uuid> agent_id) {
  BudgetEvent event;
  event.dimension = std::string(dimension);
  event.event_type.kind = kind;
  event.amount_microdollars = amount;
  event.timestamp = clock_();
  event.agent_id = agent_id;
  events_.append(std::move(event));
}

double GovernanceBudgetTracker::remaining_pct() const noexcept {
  return budget_remaining_pct(allocated_.load(), consumed_.load());
}

BudgetSnapshot GovernanceBudgetTracker::snapshot() const {
  const std::uint64_t a = allocated_.load();
  const std::uint64_t c = consumed_.load();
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
  events_.clear_and([&] { consumed_.store(0); });
}

}  // namespace rudivir::morvel_agents
