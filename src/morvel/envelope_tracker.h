// EnvelopeTracker: the running account of an agent's financial budget inside its
// constraint envelope. It records cost entries, hands budget to children and takes
// back what they did not spend, reserves an estimate before a model call and settles it
// with the actual cost, and answers each recording with a verdict drawn from the plan
// gradient's zones. Money is in microdollars (u64, saturating).
//
// Only the financial dimension is limited; "operational" and "temporal" entries are
// recorded and never limited; any other dimension is refused.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/uuid.h"
#include "core/value.h"
#include "morvel/budget_clock.h"
#include "trust_directory/envelope.h"
#include "zelk/plan_gradient.h"

namespace rudivir::morvel {

using zelk::gradient::EnvelopeError;
using zelk::EnvelopeErrorKind;
using zelk::GradientZone;

// "AutoApproved", "Flagged", "Held", "Blocked".
std::string_view gradient_zone_name(GradientZone zone) noexcept;

struct CostEntry {
  std::string action;
  std::string dimension;  // "financial", "operational" or "temporal"
  std::uint64_t cost_microdollars = 0;
  core::Uuid agent_instance_id;
  std::optional<core::ValueMap> metadata;
  UtcTime created{};
};

struct DimensionUsage {
  std::optional<double> financial_pct;    // absent without a limit
  std::optional<double> operational_pct;  // always absent
  std::optional<double> temporal_pct;     // always absent
  GradientZone highest_zone = GradientZone::AutoApproved;

  // Dimension name to fraction: "financial" only, with a limit. Built on request, since
  // every verdict carries a usage and few are asked for it.
  std::map<std::string, double> per_dimension() const;
};

struct BudgetRemaining {
  std::optional<std::uint64_t> financial_remaining_microdollars;  // absent without a limit
  std::optional<double> temporal_remaining_secs;                   // always absent
  std::optional<std::uint64_t> actions_remaining;                  // always absent
  std::map<std::string, std::uint64_t> per_dimension;
};

struct ReclaimResult {
  core::Uuid child_id;
  std::uint64_t reclaimed_financial_microdollars = 0;
  std::uint64_t child_total_consumed_microdollars = 0;
  std::uint64_t child_total_allocated_microdollars = 0;
};

struct ApprovedVerdict {
  DimensionUsage usage;
  GradientZone zone = GradientZone::AutoApproved;  // AutoApproved or Flagged
};

struct HeldVerdict {
  std::string dimension;
  double usage = 0.0;
  double threshold = 0.0;
  core::Uuid hold_id;
};

struct BlockedVerdict {
  std::string dimension;
  std::string detail;
  double usage = 0.0;
  double remaining = 0.0;
};

struct EnvelopeVerdict {
  std::variant<ApprovedVerdict, HeldVerdict, BlockedVerdict> v;

  // "Approved", "Held", "Blocked".
  std::string_view name() const noexcept;
  bool allows_action() const noexcept { return std::holds_alternative<ApprovedVerdict>(v); }
  const ApprovedVerdict* approved() const noexcept { return std::get_if<ApprovedVerdict>(&v); }
  const HeldVerdict* held() const noexcept { return std::get_if<HeldVerdict>(&v); }
  const BlockedVerdict* blocked() const noexcept { return std::get_if<BlockedVerdict>(&v); }
};

struct CostEstimate {
  std::uint64_t estimated_cost_microdollars = 0;
  std::map<std::string, std::uint64_t, std::less<>> per_dimension;  // only "financial" is read
};

class EnvelopeTracker {
 public:
  // Checks the gradient and converts `max_cost_per_session` (dollars) to microdollars:
  // NonFiniteLimit for a non-finite or negative limit, AmountOutOfRange at 2^64 and above.
  // `clock` gives the creation time (the system clock when null).
  static std::expected<EnvelopeTracker, EnvelopeError> create(trust_directory::ConstraintEnvelope envelope,
                                                              zelk::PlanGradient gradient,
                                                              const BudgetClockSource* clock = nullptr);

  EnvelopeTracker(EnvelopeTracker&& other) noexcept;
  EnvelopeTracker& operator=(EnvelopeTracker&&) = delete;

  std::expected<EnvelopeVerdict, EnvelopeError> record_consumption(CostEntry entry);
  // The same for an entry its caller keeps unchanged: the history shares it, no copy.
  std::expected<EnvelopeVerdict, EnvelopeError> record_consumption(std::shared_ptr<const CostEntry> entry);
  bool can_afford(const CostEstimate& estimate) const;
  std::expected<void, EnvelopeError> allocate_to_child(const core::Uuid& child, std::uint64_t amount);
  // The amount in dollars: AllocationNonFinite for NaN or infinity, AmountOutOfRange at
  // 2^64 microdollars and above; a negative amount allocates nothing (ZeroAllocation).
  std::expected<void, EnvelopeError> allocate_to_child_dollars(const core::Uuid& child, double dollars);
  std::expected<ReclaimResult, EnvelopeError> reclaim(const core::Uuid& child, std::uint64_t consumed);
  std::expected<core::Uuid, EnvelopeError> reserve(std::uint64_t amount);
  // `refuse_on_blocked`: refuse a settlement that would bring the envelope into the
  // blocked zone instead of recording it.
  std::expected<EnvelopeVerdict, EnvelopeError> settle(const core::Uuid& reservation, CostEntry entry,
                                                       bool refuse_on_blocked);
  DimensionUsage usage_pct() const;
  BudgetRemaining remaining() const;
  std::size_t cost_history_len() const;
  std::vector<CostEntry> cost_history() const;

  const trust_directory::ConstraintEnvelope& envelope() const noexcept { return envelope_; }
  const zelk::PlanGradient& gradient() const noexcept { return gradient_; }
  std::optional<std::uint64_t> financial_limit() const noexcept { return limit_; }
  UtcTime created() const noexcept { return created_; }

 private:
  EnvelopeTracker(trust_directory::ConstraintEnvelope envelope, std::optional<std::uint64_t> limit,
                  zelk::PlanGradient gradient, UtcTime created);

  struct State {
    // Grown in blocks: a long history is never moved or faulted in again as it grows.
    // Entries are shared, never changed once recorded: a caller that keeps its entries
    // records them without a copy.
    std::deque<std::shared_ptr<const CostEntry>> history;
    std::unordered_map<core::Uuid, std::uint64_t> children;
    std::unordered_map<core::Uuid, std::uint64_t> reservations;
    // Exact sums of the two maps; U saturates when it reads them.
    unsigned __int128 children_total = 0;
    unsigned __int128 reservations_total = 0;
    std::optional<GradientZone> last_financial_zone;
    std::uint64_t committed = 0;
    std::uint64_t operational_count = 0;
    std::uint64_t children_consumed = 0;
  };

  std::uint64_t in_use(const State& s) const noexcept;
  std::uint64_t available(const State& s) const noexcept;
  GradientZone zone_of(double fraction) const noexcept;
  GradientZone ratcheted(const State& s, double fraction) const noexcept;
  void fill_usage(const State& s, DimensionUsage& usage) const;
  DimensionUsage usage_locked(const State& s) const;
  // Stores the ratcheted zone of `fraction` and sets `out` to the verdict of that zone;
  // `hold_id` is the id drawn beforehand when the zone is Held.
  void financial_verdict(State& s, double fraction, const std::optional<core::Uuid>& hold_id, EnvelopeVerdict& out);
  // The hold id a verdict in `zone` needs, drawn before anything changes.
  static std::expected<std::optional<core::Uuid>, EnvelopeError> hold_id_for(GradientZone zone);

  trust_directory::ConstraintEnvelope envelope_;
  std::optional<std::uint64_t> limit_;
  zelk::PlanGradient gradient_;
  double flag_threshold_ = 0.8;
  double hold_threshold_ = 0.95;
  UtcTime created_{};

  // Every section is short and readers are rare: a plain mutex costs a recording less
  // than a reader-writer lock.
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace rudivir::morvel
