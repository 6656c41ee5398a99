/*
 * Keeps one budget account in microdollars and turns financial costs into verdicts. Committed
 * costs, open reservations, child allocations and what children consumed add up to the amount in
 * use, whose fraction of the limit picks a zone. The account lives in one state behind a mutex,
 * and a refused call leaves it as it was. Budget is set aside and closed in pairs: an allocation
 * by a reclaim, a reservation by a settlement. The last financial zone is remembered, so a verdict
 * also depends on earlier ones.
 */
#include "morvel/envelope_tracker.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace rudivir::morvel {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::string_view kFinancial = "financial";

// Tests against kMax - b because a + b would wrap before it could be compared. An overflow sticks
// at kMax and so reads as a full budget, not a small one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMax - b ? kMax : a + b; }

std::uint64_t saturate(unsigned __int128 v) noexcept { return v > kMax ? kMax : static_cast<std::uint64_t>(v); }

EnvelopeError error(EnvelopeErrorKind kind) { return EnvelopeError{kind}; }

EnvelopeError id_error(EnvelopeErrorKind kind, const core::Uuid& id) {
  EnvelopeError e{kind};
  e.id = id;
  return e;
}

EnvelopeError insufficient(std::uint64_t requested, std::uint64_t available) {
  EnvelopeError e{EnvelopeErrorKind::InsufficientBudget};
  e.amount = requested;
  e.limit = available;
  return e;
}

std::expected<core::Uuid, EnvelopeError> new_id() {
  auto id = core::Uuid::new_v4();
  if (!id) {
    EnvelopeError e{EnvelopeErrorKind::IdUnavailable};
    e.field = std::move(id.error());
    return std::unexpected(std::move(e));
  }
  return *id;
}

BlockedVerdict blocked(std::string detail, double usage, double remaining) {
  return BlockedVerdict{std::string(kFinancial), std::move(detail), usage, remaining};
}

// cost / L with L = 0 read as "any cost is infinitely much".
double fraction_of(std::uint64_t amount, std::uint64_t limit) noexcept {
  if (limit == 0) return amount > 0 ? kInf : 0.0;
  return static_cast<double>(amount) / static_cast<double>(limit);
}

}  // namespace

std::string_view gradient_zone_name(GradientZone zone) noexcept {
  switch (zone) {
    case GradientZone::AutoApproved: return "AutoApproved";
    case GradientZone::Flagged: return "Flagged";
    case GradientZone::Held: return "Held";
    case GradientZone::Blocked: return "Blocked";
  }
  return "Blocked";
}

std::map<std::string, double> DimensionUsage::per_dimension() const {
  std::map<std::string, double> out;
  if (financial_pct) out.emplace(kFinancial, *financial_pct);
  return out;
}

std::string_view EnvelopeVerdict::name() const noexcept {
  // The index follows the order of the alternatives in the variant, so reordering them there
  // changes these names. The default also covers a variant left without a value.
  switch (v.index()) {
    case 0: return "Approved";
    case 1: return "Held";
    default: return "Blocked";
  }
}

std::expected<EnvelopeTracker, EnvelopeError> EnvelopeTracker::create(trust_directory::ConstraintEnvelope envelope,
                                                                      zelk::PlanGradient gradient,
                                                                      const BudgetClockSource* clock) {
  if (auto ok = zelk::validate_plan_gradient(gradient); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<std::uint64_t> limit;
  if (auto x = envelope.financial.max_cost_per_session) {
    // A negative limit shares the non-finite message: there is no kind of its own.
    if (!std::isfinite(*x) || *x < 0) {
      EnvelopeError e{EnvelopeErrorKind::NonFiniteLimit};
      e.value = *x;
      return std::unexpected(std::move(e));
    }
    // Rounds to whole microdollars: 1.5 dollars give 1,500,000, while 0.0000004 dollars give a
    // limit of 0, which is not the same as no limit.
    const double y = std::round(*x * 1'000'000.0);
    // This is 2^64. Casting a double that large to a 64-bit integer is undefined, so the test must
    // come before the cast.
    if (y >= 18446744073709551616.0) {
      EnvelopeError e{EnvelopeErrorKind::AmountOutOfRange};
      e.value = *x;
      return std::unexpected(std::move(e));
    }
    limit = static_cast<std::uint64_t>(y);
  }
  const UtcTime created = clock ? clock->now() : SystemBudgetClock().now();
  return EnvelopeTracker(std::move(envelope), limit, std::move(gradient), created);
}

EnvelopeTracker::EnvelopeTracker(trust_directory::ConstraintEnvelope envelope, std::optional<std::uint64_t> limit,
                                 zelk::PlanGradient gradient, UtcTime created)
    : envelope_(std::move(envelope)), limit_(limit), gradient_(std::move(gradient)), created_(created) {
  // An entry for the financial dimension replaces both plan-wide thresholds; the two sources are
  // never mixed.
  if (auto it = gradient_.dimension_thresholds.find(kFinancial); it != gradient_.dimension_thresholds.end()) {
    flag_threshold_ = it->second.flag_threshold;
    hold_threshold_ = it->second.hold_threshold;
  } else {
    flag_threshold_ = gradient_.budget_flag_threshold;
    hold_threshold_ = gradient_.budget_hold_threshold;
  }
}

EnvelopeTracker::EnvelopeTracker(EnvelopeTracker&& other) noexcept
    : envelope_(std::move(other.envelope_)),
      limit_(other.limit_),
      gradient_(std::move(other.gradient_)),
      flag_threshold_(other.flag_threshold_),
      hold_threshold_(other.hold_threshold_),
      created_(other.created_) {
  // Guards the state being moved out of the source. A mutex cannot be moved, so the new tracker
  // starts with its own.
  std::lock_guard lock(other.mutex_);
  state_ = std::move(other.state_);
}

// The recording paths' helpers are marked inline: in position-independent code the
// compiler keeps a call to any function that could be interposed, and these run on every
// recording. They are used in this file only.
inline std::uint64_t EnvelopeTracker::in_use(const State& s) const noexcept {
  // Counts budget that is merely set aside as well as budget spent. With 100 reserved, 200
  // allocated, 300 committed and 50 consumed by children it gives 650.
  return sat_add(saturate(s.reservations_total),
                 sat_add(sat_add(saturate(s.children_total), s.committed), s.children_consumed));
}

// Dereferences the limit, so callers first check that there is one. Gives 0 instead of wrapping
// when more than the limit is in use.
inline std::uint64_t EnvelopeTracker::available(const State& s) const noexcept {
  const std::uint64_t u = in_use(s);
  return *limit_ > u ? *limit_ - u : 0;
}

// Each bound belongs to the stricter zone, hence the order of the tests. With thresholds 0.8 and
// 0.95, a fraction of 0.8 is Flagged, 0.95 is Held and 1.0 is Blocked.
inline GradientZone EnvelopeTracker::zone_of(double f) const noexcept {
  if (f >= 1.0) return GradientZone::Blocked;
  if (f >= hold_threshold_) return GradientZone::Held;
  if (f >= flag_threshold_) return GradientZone::Flagged;
  return GradientZone::AutoApproved;
}

// Relies on the zones comparing in order of severity. At a low fraction, an earlier Flagged or
// Held gives Flagged, and an earlier Blocked stays Blocked until a reclaim clears the stored zone.
// This only computes; financial_verdict stores the result.
inline GradientZone EnvelopeTracker::ratcheted(const State& s, double f) const noexcept {
  const GradientZone z = zone_of(f);
  if (!s.last_financial_zone || z >= *s.last_financial_zone) return z;
  // A zone never falls back, except that a hold released by lower usage reads Flagged.
  return *s.last_financial_zone == GradientZone::Held ? GradientZone::Flagged : *s.last_financial_zone;
}

// The zone set here ignores the ratchet, so an approved verdict can be Flagged while its usage
// says AutoApproved. Without a limit the fields keep their defaults.
inline void EnvelopeTracker::fill_usage(const State& s, DimensionUsage& usage) const {
  if (!limit_) return;
  const double f = *limit_ > 0 ? static_cast<double>(in_use(s)) / static_cast<double>(*limit_)
                               : (s.committed > 0 ? kInf : 0.0);
  usage.financial_pct = f;
  usage.highest_zone = zone_of(f);
}

inline DimensionUsage EnvelopeTracker::usage_locked(const State& s) const {
  DimensionUsage usage;
  fill_usage(s, usage);
  return usage;
}

inline std::expected<std::optional<core::Uuid>, EnvelopeError> EnvelopeTracker::hold_id_for(GradientZone zone) {
  if (zone != GradientZone::Held) return std::optional<core::Uuid>();
  auto id = new_id();
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<core::Uuid>(*id);
}

// Callers add the cost to the state first, because fill_usage reads the amount in use again. They
// draw the hold id from the same fraction and stored zone, so the zone found here is the one the
// id was drawn for.
inline void EnvelopeTracker::financial_verdict(State& s, double f, const std::optional<core::Uuid>& hold_id,
                                               EnvelopeVerdict& out) {
  const GradientZone r = ratcheted(s, f);
  s.last_financial_zone = r;
  switch (r) {
    case GradientZone::AutoApproved:
    case GradientZone::Flagged: {
      // Filled where it stands: a verdict built aside and moved in costs more than the
      // rest of a recording.
      ApprovedVerdict& approved = out.v.emplace<ApprovedVerdict>();
      fill_usage(s, approved.usage);
      approved.zone = r;
      return;
    }
    case GradientZone::Held:
      out.v.emplace<HeldVerdict>(std::string(kFinancial), f, hold_threshold_, hold_id.value_or(core::Uuid()));
      return;
    case GradientZone::Blocked: break;
  }
  out.v = blocked(fmt::format("usage {:.4f} exceeds envelope boundary", f), f, 1.0 - f);
}

std::expected<EnvelopeVerdict, EnvelopeError> EnvelopeTracker::record_consumption(CostEntry entry) {
  return record_consumption(std::make_shared<const CostEntry>(std::move(entry)));
}

std::expected<EnvelopeVerdict, EnvelopeError> EnvelopeTracker::record_consumption(
    std::shared_ptr<const CostEntry> entry_ptr) {
  // The pointer must not be null. The reference stays valid after entry_ptr moves into the
  // history, which then owns the same object.
  const CostEntry& entry = *entry_ptr;
  std::expected<EnvelopeVerdict, EnvelopeError> out;  // the one object returned
  if (auto ok = zelk::check_dimension_name(entry.dimension); !ok) {
    out = std::unexpected(std::move(ok.error()));
    return out;
  }
  std::lock_guard lock(mutex_);
  State& s = state_;
  // Such an entry goes into the history and is approved, but its cost is not added to the
  // committed sum and the stored zone is left alone.
  if (entry.dimension != kFinancial || !limit_) {
    if (entry.dimension == "operational") s.operational_count = sat_add(s.operational_count, 1);
    s.history.push_back(std::move(entry_ptr));
    fill_usage(s, out->v.emplace<ApprovedVerdict>().usage);
    return out;
  }
  const std::uint64_t cost = entry.cost_microdollars;
  const std::uint64_t limit = *limit_;
  if (limit == 0) {
    out->v = blocked("financial budget is zero", cost > 0 ? kInf : 0.0, 0.0);
    return out;
  }
  const std::uint64_t total = sat_add(cost, in_use(s));
  const double f = static_cast<double>(total) / static_cast<double>(limit);
  // Compares whole microdollars, as a rounded fraction could hide a small excess. With a limit of
  // 1,000,000, 900,000 in use and a cost of 200,000, the detail says 1.1000, usage is the cost's
  // own share, 0.2, and remaining is 0.1.
  if (total > limit) {
    out->v = blocked(fmt::format("would exceed financial budget: usage would be {:.4f}", f), fraction_of(cost, limit),
                     fraction_of(available(s), limit));
    return out;
  }
  // The id is drawn before anything changes, so a failed draw leaves the account and its history
  // untouched.
  auto hold_id = hold_id_for(ratcheted(s, f));
  if (!hold_id) {
    out = std::unexpected(std::move(hold_id.error()));
    return out;
  }
  // A total equal to the limit gets this far: the cost is recorded, and the verdict is Blocked all
  // the same.
  s.committed = sat_add(s.committed, cost);
  s.history.push_back(std::move(entry_ptr));
  financial_verdict(s, f, *hold_id, *out);
  return out;
}

// Answers for this moment only and sets nothing aside, which is what reserve does. Zones play no
// part: an estimate that exactly fills the limit is affordable.
bool EnvelopeTracker::can_afford(const CostEstimate& estimate) const {
  if (!limit_) return true;
  if (*limit_ == 0) return estimate.estimated_cost_microdollars == 0;
  std::lock_guard lock(mutex_);
  const std::uint64_t u = in_use(state_);
  if (sat_add(u, estimate.estimated_cost_microdollars) > *limit_) return false;
  // A second figure tested by itself, not added to the first: both must fit.
  if (auto it = estimate.per_dimension.find(kFinancial); it != estimate.per_dimension.end()) {
    if (sat_add(u, it->second) > *limit_) return false;
  }
  return true;
}

std::expected<void, EnvelopeError> EnvelopeTracker::allocate_to_child(const core::Uuid& child, std::uint64_t amount) {
  if (amount == 0) return std::unexpected(error(EnvelopeErrorKind::ZeroAllocation));
  std::lock_guard lock(mutex_);
  State& s = state_;
  if (s.children.contains(child)) return std::unexpected(id_error(EnvelopeErrorKind::DuplicateChild, child));
  if (limit_) {
    const std::uint64_t free = available(s);
    if (amount > free) return std::unexpected(insufficient(amount, free));
  }
  s.children.emplace(child, amount);
  // Without a limit the amounts may together pass 64 bits; the wider sum stays exact, so reclaim
  // can subtract from it.
  s.children_total += amount;
  return {};
}

std::expected<void, EnvelopeError> EnvelopeTracker::allocate_to_child_dollars(const core::Uuid& child,
                                                                              double dollars) {
  if (!std::isfinite(dollars)) {
    EnvelopeError e{EnvelopeErrorKind::AllocationNonFinite};
    e.value = dollars;
    return std::unexpected(std::move(e));
  }
  const double y = std::round(dollars * 1'000'000.0);
  if (y >= 18446744073709551616.0) {
    EnvelopeError e{EnvelopeErrorKind::AmountOutOfRange};
    e.value = dollars;
    return std::unexpected(std::move(e));
  }
  // Casting a negative double to an unsigned integer is undefined, so it becomes 0 here, which
  // allocate_to_child refuses. Amounts that round to 0 end the same way.
  return allocate_to_child(child, y <= 0 ? 0 : static_cast<std::uint64_t>(y));
}

std::expected<ReclaimResult, EnvelopeError> EnvelopeTracker::reclaim(const core::Uuid& child, std::uint64_t consumed) {
  std::lock_guard lock(mutex_);
  State& s = state_;
  auto it = s.children.find(child);
  if (it == s.children.end()) return std::unexpected(id_error(EnvelopeErrorKind::UnknownChild, child));
  const std::uint64_t allocated = it->second;
  if (consumed > allocated) {
    EnvelopeError e = id_error(EnvelopeErrorKind::ChildOverconsumed, child);
    e.amount = consumed;
    e.limit = allocated;
    return std::unexpected(std::move(e));
  }
  s.children.erase(it);
  // What the child used takes the place of its allocation: with 500,000 allocated and 200,000
  // consumed, the amount in use falls by 300,000.
  s.children_total -= allocated;
  s.children_consumed = sat_add(s.children_consumed, consumed);
  // Budget came back: the ratchet starts afresh at the next verdict.
  if (consumed != allocated) s.last_financial_zone.reset();
  return ReclaimResult{child, allocated - consumed, consumed, allocated};
}

std::expected<core::Uuid, EnvelopeError> EnvelopeTracker::reserve(std::uint64_t amount) {
  std::lock_guard lock(mutex_);
  State& s = state_;
  // Unlike an allocation, a reservation of 0 is accepted. It counts as in use at once, but the
  // stored zone does not change before settlement.
  if (limit_) {
    const std::uint64_t free = available(s);
    if (amount > free) return std::unexpected(insufficient(amount, free));
  }
  auto id = new_id();
  if (!id) return std::unexpected(std::move(id.error()));
  s.reservations.emplace(*id, amount);
  s.reservations_total += amount;
  return *id;
}

std::expected<EnvelopeVerdict, EnvelopeError> EnvelopeTracker::settle(const core::Uuid& reservation, CostEntry entry,
                                                                       bool refuse_on_blocked) {
  if (auto ok = zelk::check_dimension_name(entry.dimension); !ok) return std::unexpected(std::move(ok.error()));
  std::lock_guard lock(mutex_);
  State& s = state_;
  auto it = s.reservations.find(reservation);
  if (it == s.reservations.end()) {
    return std::unexpected(id_error(EnvelopeErrorKind::UnknownReservation, reservation));
  }
  const std::uint64_t reserved = it->second;
  // Settling a reservation that is later refused puts it back as it was: the refusals
  // below return before it leaves the map, and the sums are taken without it.
  s.reservations_total -= reserved;
  // Each way out that keeps the reservation must call this. The sum is lowered first so that the
  // estimate does not count beside the actual cost: with a limit of 1,000,000, 600,000 committed
  // and 300,000 reserved, a cost of 350,000 makes 950,000 and fits.
  auto restore = [&] { s.reservations_total += reserved; };

  if (entry.dimension != kFinancial || !limit_) {
    s.reservations.erase(it);
    if (entry.dimension == "operational") s.operational_count = sat_add(s.operational_count, 1);
    s.history.push_back(std::make_shared<const CostEntry>(std::move(entry)));
    return EnvelopeVerdict{ApprovedVerdict{usage_locked(s), GradientZone::AutoApproved}};
  }
  const std::uint64_t limit = *limit_;
  const std::uint64_t cost = entry.cost_microdollars;
  const std::uint64_t total = sat_add(cost, in_use(s));
  if (total > limit) {
    // Built before the restore, so remaining includes the reserved amount. In the example above, a
    // cost of 450,000 is refused with usage 0.45 and remaining 0.4.
    EnvelopeVerdict v{blocked(fmt::format("actual cost {} exceeds available budget after reservation", cost),
                              fraction_of(cost, limit),
                              limit == 0 ? 0.0 : static_cast<double>(available(s)) / static_cast<double>(limit))};
    restore();
    return v;
  }
  const double f = limit == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(limit);
  const GradientZone zone = ratcheted(s, f);
  // The total is within the limit here, so Blocked means that it fills the limit or that an
  // earlier Blocked still holds. Without the flag the cost is recorded and the verdict still says
  // Blocked.
  if (refuse_on_blocked && zone == GradientZone::Blocked) {
    restore();
    return EnvelopeVerdict{blocked("estimated cost reaches a blocked envelope zone", f, 1.0 - f)};
  }
  auto hold_id = hold_id_for(zone);
  if (!hold_id) {
    restore();
    return std::unexpected(std::move(hold_id.error()));
  }
  s.reservations.erase(it);
  s.committed = sat_add(s.committed, cost);
  s.history.push_back(std::make_shared<const CostEntry>(std::move(entry)));
  EnvelopeVerdict verdict;
  // The cost is now in the committed sum, so this fraction equals `f` above and the hold id still
  // fits the zone.
  financial_verdict(s, fraction_of(in_use(s), limit), *hold_id, verdict);
  return verdict;
}

DimensionUsage EnvelopeTracker::usage_pct() const {
  std::lock_guard lock(mutex_);
  return usage_locked(state_);
}

BudgetRemaining EnvelopeTracker::remaining() const {
  BudgetRemaining out;
  if (!limit_) return out;
  std::lock_guard lock(mutex_);
  const std::uint64_t free = available(state_);
  out.financial_remaining_microdollars = free;
  out.per_dimension.emplace(kFinancial, free);
  return out;
}

std::size_t EnvelopeTracker::cost_history_len() const {
  std::lock_guard lock(mutex_);
  return state_.history.size();
}

// Copies every entry under the lock, so recordings wait while a long history is copied.
std::vector<CostEntry> EnvelopeTracker::cost_history() const {
  std::lock_guard lock(mutex_);
  std::vector<CostEntry> out;
  out.reserve(state_.history.size());
  for (const auto& entry : state_.history) out.push_back(*entry);
  return out;
}

}  // namespace rudivir::morvel
