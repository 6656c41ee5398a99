// The governance budget tracker: the money of governed orchestration in whole
// microdollars. Consumption is admitted by one 16-byte compare-and-swap of the consumed
// total and the booking's sequence number, so concurrent consumers never pass the
// allocation and share a single contended word; the allocation total saturates the same
// way instead of wrapping. Every booking appends an event to a log sharded by thread, so
// concurrent bookings do not queue on one lock; the swap runs under the booking thread's
// shard lock, so a read of the log sees every booking numbered below the ones it sees.
//
//   GovernanceBudgetTracker budget(10.0);
//   budget.record_consumption("financial", 10.0, agent);     // within
//   budget.record_consumption("financial", 0.000001, agent); // refused, available 0
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/atomic_u64_pair.h"
#include "morvel_agents/governance/common.h"
#include "zelk/plan_gradient.h"

namespace rudivir::morvel_agents {

// round(dollars x 1,000,000), halves away from zero. Not finite or negative (negative zero
// is zero): AllocationNonFinite; 2^64 microdollars or more: AmountOutOfRange.
std::expected<std::uint64_t, zelk::gradient::EnvelopeError> budget_microdollars(double dollars);

// "{dimension}: {amount} is not a representable budget amount: {envelope error}".
struct BudgetAmountError {
  std::string dimension;
  double amount = 0.0;
  zelk::gradient::EnvelopeError envelope;
  std::string message() const;
};

struct BudgetEventType {
  enum class Kind : std::uint8_t { Allocation, Consumption, Reclamation, WarningTriggered };
  Kind kind = Kind::Allocation;
  std::string zone;  // WarningTriggered
  friend bool operator==(const BudgetEventType&, const BudgetEventType&) = default;
};

struct BudgetEvent {
  std::string dimension;
  BudgetEventType event_type;
  std::uint64_t amount_microdollars = 0;
  core::Timestamp timestamp;
  std::optional<core::Uuid> agent_id;
};

struct DimensionSnapshot {
  std::string name;  // "financial"
  double allocated = 0.0;  // dollars
  double consumed = 0.0;   // dollars
  double remaining_pct = 0.0;
  std::string zone;  // "normal", "warning", "flagged", "held", "blocked"
};

struct BudgetSnapshot {
  std::vector<DimensionSnapshot> dimensions;
  std::uint64_t total_cost_microdollars = 0;
  core::Timestamp timestamp;
  bool is_exhausted = false;
};

// A refused consumption is an answer, not an error.
struct ConsumptionAnswer {
  bool within_budget = true;
  std::uint64_t requested_microdollars = 0;  // when refused
  std::uint64_t available_microdollars = 0;  // when refused
};

class GovernanceBudgetTracker {
 public:
  // An unusable budget (not finite, negative, too large) allocates 0.
  explicit GovernanceBudgetTracker(double budget_usd, GovernanceClock clock = system_governance_clock());

  std::expected<void, BudgetAmountError> record_allocation(std::string_view dimension, double amount,
                                                           std::optional<core::Uuid> agent_id = std::nullopt);
  std::expected<ConsumptionAnswer, BudgetAmountError> record_consumption(
      std::string_view dimension, double amount, std::optional<core::Uuid> agent_id = std::nullopt);
  // The microdollars actually reclaimed (never more than consumed).
  std::expected<std::uint64_t, BudgetAmountError> record_reclamation(std::string_view dimension, double amount,
                                                                     std::optional<core::Uuid> agent_id = std::nullopt);

  BudgetSnapshot snapshot() const;
  std::vector<BudgetEvent> events() const { return events_.copy(); }
  bool is_exhausted() const noexcept { return total_consumed() >= allocated_.load(); }
  std::uint64_t total_consumed() const noexcept { return state_.load().low; }
  std::uint64_t total_allocated() const noexcept { return allocated_.load(); }
  double remaining_pct() const noexcept;

  // The start of a supervisor run: the event log is emptied and consumption set to 0
  // under the log's write locks; the allocation stays.
  void reset_consumption();

 private:
  BudgetEvent event(std::string_view dimension, BudgetEventType::Kind kind, std::uint64_t amount,
                    std::optional<core::Uuid> agent_id) const;
  // Sets the consumed total to change(consumed) (nothing when it answers nothing) and draws
  // the next sequence number, in one swap; the number drawn, or nothing.
  template <typename Change>
  std::optional<std::uint64_t> swap_consumed(Change&& change);

  GovernanceClock clock_;
  alignas(64) std::atomic<std::uint64_t> allocated_{0};
  // Low half: microdollars consumed; high half: the next event's sequence number.
  core::AtomicU64Pair state_;
  ShardedAppendLog<BudgetEvent> events_;
};

// (allocated - consumed) / allocated x 100, floored at 0; 0 without an allocation.
double budget_remaining_pct(std::uint64_t allocated, std::uint64_t consumed) noexcept;

}  // namespace rudivir::morvel_agents
