// The governance budget tracker: the money of governed orchestration in whole
// microdollars. The consumed total is kept exact and never passes the allocation, without a
// shared write per booking when many threads book at once: a thread that lost a race on the
// shared word draws a lease, a slice of what is left, and books from it under its own lock.
// The shared word holds what is reserved (consumed plus the unused leases) and how much has
// been leased since the leases were last folded back, swapped together; with nothing leased
// it is the consumed total itself. Whatever needs the exact total while leases are out (a
// read, a consumption the rest of the budget cannot cover, a large reclamation) takes every
// thread's lock and folds the unused leases back first, so readings and refusals are the
// same as with one counter. The allocation total saturates instead of wrapping.
//
// Every booking appends an event to a log sharded by thread, in the same step as its change
// of the totals, so a read of the log under every lock agrees with the totals.
//
//   GovernanceBudgetTracker budget(10.0);
//   budget.record_consumption("financial", 10.0, agent);     // within
//   budget.record_consumption("financial", 0.000001, agent); // refused, available 0
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  std::vector<BudgetEvent> events() const;
  bool is_exhausted() const noexcept { return total_consumed() >= allocated_.load(); }
  std::uint64_t total_consumed() const noexcept;
  std::uint64_t total_allocated() const noexcept { return allocated_.load(); }
  double remaining_pct() const noexcept;

  // The start of a supervisor run: the event log is emptied and consumption set to 0
  // under the log's write locks; the allocation stays.
  void reset_consumption();

 private:
  // A thread's lease, guarded by its log shard's lock.
  struct Lease {
    std::uint64_t unused = 0;
    bool drawing = false;  // set once the thread lost a race on the shared word
  };
  // The dimension texts a shard's events name, each kept once: bookings nearly always name
  // the same few, and an event without its own text is under half the size.
  class DimensionNames {
   public:
    std::uint32_t intern(std::string_view name);
    const std::string& operator[](std::uint32_t index) const { return names_[index]; }
    void clear();

   private:
    std::deque<std::string> names_;  // a deque, so the index's views stay valid
    std::unordered_map<std::string_view, std::uint32_t> index_;
    std::uint32_t last_ = 0;
  };
  struct Booked;
  struct ShardState {
    Lease lease;
    DimensionNames dimensions;
    // The agents the shard's events name, one per such event: most bookings name none, and
    // an event holding an index instead of the id is a third smaller.
    std::deque<core::Uuid> agents;

    // Sets the event's dimension and agent (under the shard's lock).
    void name(Booked& e, std::string_view dimension, const std::optional<core::Uuid>& agent);
  };
  // An event as the log keeps it.
  struct Booked {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
    std::uint32_t dimension = 0;  // in the shard's names
    std::uint64_t amount = 0;
    std::uint32_t agent = 0;  // 1 + its index in the shard's agents; 0 for none
    BudgetEventType::Kind kind = BudgetEventType::Kind::Allocation;
  };
  using Log = ShardedAppendLog<Booked, ShardState>;

  Booked event(BudgetEventType::Kind kind, std::uint64_t amount) const;
  // The log's order for `booked`, from the one clock reading the booking takes.
  std::uint64_t stamp(const Booked& booked) const noexcept;
  // Appends `booked` when admit(booked, lease) says so, under the thread's shard lock.
  template <typename Admit>
  bool book(Booked& booked, std::string_view dimension, const std::optional<core::Uuid>& agent, Admit&& admit);
  // The same with every lock held: admit(booked, each) visits every lease through each(fn).
  template <typename Admit>
  bool book_exclusive(Booked& booked, std::string_view dimension, const std::optional<core::Uuid>& agent,
                      Admit&& admit);
  // With every lock held: returns the unused leases to the shared word; the exact consumed total.
  template <typename Each>
  std::uint64_t fold_leases(Each&& each) const;

  GovernanceClock clock_;
  bool system_clock_ = false;
  alignas(64) std::atomic<std::uint64_t> allocated_{0};
  // Low half: microdollars reserved (consumed plus unused leases); high half: microdollars
  // leased since the last fold, never less than the unused leases. Written only under a
  // shard lock.
  mutable core::AtomicU64Pair state_;
  // Mutable: reads fold the leases back under its locks.
  mutable Log events_;
};

// (allocated - consumed) / allocated x 100, floored at 0; 0 without an allocation.
double budget_remaining_pct(std::uint64_t allocated, std::uint64_t consumed) noexcept;

}  // namespace rudivir::morvel_agents
