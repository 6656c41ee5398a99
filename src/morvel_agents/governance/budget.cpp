/*
 * Tracks a budget in whole microdollars: allocations raise it, consumption is admitted only while
 * it fits, and reclamation gives consumed amounts back. The shared pair state_ holds the reserved
 * total in low and, in high, how much of that was handed out as leases to the event log's shards.
 * A booking first tries its shard's lease, then a compare-and-swap on the pair, and only when
 * these cannot decide does it take the exclusive path that folds the leases into an exact total.
 * Each booking is decided inside the log's append, so a refused one leaves no event.
 */
#include "morvel_agents/governance/budget.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/float_format.h"

namespace rudivir::morvel_agents {

namespace {

using zelk::EnvelopeErrorKind;
using zelk::gradient::EnvelopeError;

// a + b would wrap exactly when a is greater than UINT64_MAX - b, and that test cannot overflow
// itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::expected<std::uint64_t, EnvelopeError> budget_microdollars(double dollars) {
  if (!std::isfinite(dollars) || dollars < 0) {
    EnvelopeError e{EnvelopeErrorKind::AllocationNonFinite};
    e.value = dollars;
    return std::unexpected(e);
  }
  const double micros = std::round(dollars * 1'000'000.0);
  // The bound is 2^64, the first value a uint64_t cannot hold; converting it or anything larger
  // would be undefined behaviour. A finite amount whose product overflows to infinity is caught
  // here too. Below the bound 1.5 dollars becomes 1500000, and amounts under half a microdollar
  // round to 0.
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
  // Handles a zero allocation before the division and overspending before the unsigned
  // subtraction, which would otherwise wrap.
  if (allocated == 0 || consumed >= allocated) return 0.0;
  return static_cast<double>(allocated - consumed) / static_cast<double>(allocated) * 100.0;
}

GovernanceBudgetTracker::GovernanceBudgetTracker(double budget_usd, GovernanceClock clock)
    : clock_(std::move(clock)), system_clock_(is_system_governance_clock(clock_)) {
  // An amount that cannot be represented, such as a negative or NaN budget, becomes a budget of 0
  // without an error. The starting budget is set directly and books no allocation event.
  allocated_.store(budget_microdollars(budget_usd).value_or(0));
}

namespace {

std::expected<std::uint64_t, BudgetAmountError> convert(std::string_view dimension, double amount) {
  auto micros = budget_microdollars(amount);
  if (!micros) return std::unexpected(BudgetAmountError{std::string(dimension), amount, micros.error()});
  return *micros;
}

using Pair = core::AtomicU64Pair::Value;

// The slice a thread draws beside a booking: a small share of what is left, so the leases
// out at once hold little of a budget near its end, and a few thousand bookings' worth at
// most, so a thread that stops booking keeps little.
std::uint64_t lease_slice(std::uint64_t spare, std::uint64_t amount) noexcept {
  constexpr std::uint64_t kBookings = 1024;
  // The multiplication is guarded against overflow. With 6,400,000 to spare and bookings of 100, a
  // 64th is 100,000 and the cap is 102,400, so the slice is 100,000.
  const std::uint64_t most = amount > UINT64_MAX / kBookings ? UINT64_MAX : std::max<std::uint64_t>(amount, 1) * kBookings;
  return std::min(spare / 64, most);
}

}  // namespace

std::uint32_t GovernanceBudgetTracker::DimensionNames::intern(std::string_view name) {
  // Repeated bookings to the same dimension hit the last name used and skip the index lookup. The
  // number returned is a position in names_, so it has meaning only within this shard and until
  // clear.
  if (last_ < names_.size() && names_[last_] == name) return last_;
  if (auto found = index_.find(name); found != index_.end()) return last_ = found->second;
  last_ = static_cast<std::uint32_t>(names_.size());
  index_.emplace(names_.emplace_back(name), last_);
  return last_;
}

void GovernanceBudgetTracker::DimensionNames::clear() {
  index_.clear();
  names_.clear();
  last_ = 0;
}

// Turns the reserved total into the exact consumed total by taking back what the leases did not
// use. It needs every shard held exclusively, since a booking in between could spend a lease
// already counted. With low 1000, high 300 and 120 unused, 880 was consumed and the pair becomes
// {880, 0}. When high is 0 no lease holds anything, so low is already exact and nothing is stored.
template <typename Each>
std::uint64_t GovernanceBudgetTracker::fold_leases(Each&& each) const {
  std::uint64_t unused = 0;
  each([&](ShardState& shard) {
    unused += shard.lease.unused;
    shard.lease.unused = 0;
  });
  const Pair seen = state_.load();
  const std::uint64_t consumed = seen.low - unused;
  if (seen.high != 0) state_.store({consumed, 0});
  return consumed;
}

template <typename Admit>
bool GovernanceBudgetTracker::book(Booked& booked, std::string_view dimension, const std::optional<core::Uuid>& agent,
                                   Admit&& admit) {
  return events_.append_if(stamp(booked), std::move(booked), [&](Booked& e, ShardState& shard) {
    // The decision comes before the naming, so a refused booking adds neither a dimension nor an
    // agent to the shard.
    if (!admit(e, shard.lease)) return false;
    shard.name(e, dimension, agent);
    return true;
  });
}

template <typename Admit>
bool GovernanceBudgetTracker::book_exclusive(Booked& booked, std::string_view dimension,
                                             const std::optional<core::Uuid>& agent, Admit&& admit) {
  // Unlike book, admit receives a visitor over the shards, which is what fold_leases needs to
  // collect the leases.
  return events_.append_if_exclusive(stamp(booked), std::move(booked), [&](Booked& e, ShardState& shard, auto each) {
    if (!admit(e, each)) return false;
    shard.name(e, dimension, agent);
    return true;
  });
}

void GovernanceBudgetTracker::ShardState::name(Booked& e, std::string_view dimension,
                                               const std::optional<core::Uuid>& agent) {
  e.dimension = dimensions.intern(dimension);
  if (agent) {
    agents.push_back(*agent);
    // The size after the push is the position plus one, which leaves 0 to mean no agent; events()
    // subtracts the one again.
    e.agent = static_cast<std::uint32_t>(agents.size());
  }
}

// With no leases out the low half is the answer. Otherwise this reading call folds the leases
// back, so it changes the shared state, though not the total it stands for.
std::uint64_t GovernanceBudgetTracker::total_consumed() const noexcept {
  const Pair seen = state_.load();
  if (seen.high == 0) return seen.low;
  return events_.with_all([&](auto each) { return fold_leases(each); });
}

std::expected<void, BudgetAmountError> GovernanceBudgetTracker::record_allocation(std::string_view dimension,
                                                                                  double amount,
                                                                                  std::optional<core::Uuid> agent_id) {
  auto micros = convert(dimension, amount);
  if (!micros) return std::unexpected(std::move(micros.error()));
  // The amount was converted beforehand, so an invalid one returns without an event. The raise
  // happens inside the booking, and a failed swap reloads current before the sum is taken again.
  Booked booked = event(BudgetEventType::Kind::Allocation, *micros);
  book(booked, dimension, agent_id, [&](Booked&, Lease&) {
    // Saturating, so two huge allocations never wrap into a small total.
    std::uint64_t current = allocated_.load();
    while (!allocated_.compare_exchange_weak(current, saturating_add(current, *micros))) {
    }
    return true;
  });
  return {};
}

std::expected<ConsumptionAnswer, BudgetAmountError> GovernanceBudgetTracker::record_consumption(
    std::string_view dimension, double amount, std::optional<core::Uuid> agent_id) {
  auto micros = convert(dimension, amount);
  if (!micros) return std::unexpected(std::move(micros.error()));
  const std::uint64_t m = *micros;
  ConsumptionAnswer answer;
  bool exact_needed = false;
  Booked booked = event(BudgetEventType::Kind::Consumption, m);
  if (book(booked, dimension, agent_id, [&](Booked&, Lease& lease) {
        // The lease was already counted in the reserved total when it was drawn, so spending from
        // it touches no shared state. An amount of 0 always passes here, even on an exhausted
        // budget.
        if (lease.unused >= m) {
          lease.unused -= m;
          return true;
        }
        // The guess may mix halves of two states. That does no harm on success, because the swap
        // takes effect only if the pair really holds these values.
        Pair seen = state_.guess();
        bool exact = false;  // whether `seen` was read atomically
        core::SpinBackoff backoff;
        for (;;) {
          const std::uint64_t allocated = allocated_.load();
          const std::uint64_t spare = allocated > seen.low ? allocated - seen.low : 0;
          if (spare < m) {
            // A refusal rests on a real state, never on a guess, and on the exact total: with
            // leases out, what is missing may sit unused in another thread's lease.
            if (!exact) {
              seen = state_.load();
              exact = true;
              continue;
            }
            if (seen.high != 0) {
              // The decision moves to the exclusive path, which can run only after this callback
              // has returned false and booked nothing.
              exact_needed = true;
            } else {
              answer = ConsumptionAnswer{false, m, spare};
            }
            return false;
          }
          // A shard starts drawing slices only after it has lost a swap, so uncontended bookings
          // keep high at 0 and the total exact. With 1,000,000 allocated, nothing reserved and m
          // 100, the slice is 999,900 / 64 = 15,623 and the pair becomes {15723, 15623}; the
          // shard's next 156 bookings of 100 then need no swap.
          const std::uint64_t slice = lease.drawing ? lease_slice(spare - m, m) : 0;
          if (state_.compare_exchange(seen, {seen.low + m + slice, seen.high + slice})) {
            lease.unused += slice;
            return true;
          }
          exact = true;  // a failed swap hands back the pair it found
          lease.drawing = true;
          backoff.pause();
        }
      }))
    return answer;
  if (!exact_needed) return answer;
  book_exclusive(booked, dimension, agent_id, [&](Booked&, auto each) {
    // All leases are folded back before the comparison, so an amount that fits only thanks to
    // unused leases is still admitted. The answer to a refusal carries the exact remainder.
    const std::uint64_t consumed = fold_leases(each);
    const std::uint64_t allocated = allocated_.load();
    const std::uint64_t next = saturating_add(consumed, m);
    if (allocated >= next) {
      state_.store({next, 0});
      return true;
    }
    answer = ConsumptionAnswer{false, m, allocated > consumed ? allocated - consumed : 0};
    return false;
  });
  return answer;
}

// Returns what was really given back, which is capped at the amount consumed: reclaiming 500 when
// 300 was consumed returns 300. The event carries the capped amount, and is booked even when that
// is 0.
std::expected<std::uint64_t, BudgetAmountError> GovernanceBudgetTracker::record_reclamation(
    std::string_view dimension, double amount, std::optional<core::Uuid> agent_id) {
  auto micros = convert(dimension, amount);
  if (!micros) return std::unexpected(std::move(micros.error()));
  const std::uint64_t m = *micros;
  std::uint64_t reclaimed = 0;
  // The amount reclaimed is known only once the swap has taken.
  Booked booked = event(BudgetEventType::Kind::Reclamation, 0);
  if (book(booked, dimension, agent_id, [&](Booked& e, Lease&) {
        Pair seen = state_.guess();
        bool exact = false;
        core::SpinBackoff backoff;
        for (;;) {
          // With leases out the consumed total is only known to be at least reserved minus
          // leased; an amount within that is reclaimed whole without the exact total.
          std::uint64_t take = 0;
          if (seen.high == 0) {
            take = std::min(seen.low, m);
          } else if (seen.low >= seen.high && seen.low - seen.high >= m) {
            take = m;
          } else if (!exact) {
            seen = state_.load();
            exact = true;
            continue;
          } else {
            return false;
          }
          // Only low falls, because the leases stay with their shards; high must go on covering
          // them.
          if (state_.compare_exchange(seen, {seen.low - take, seen.high})) {
            reclaimed = take;
            e.amount = take;
            return true;
          }
          exact = true;
          backoff.pause();
        }
      }))
    return reclaimed;
  book_exclusive(booked, dimension, agent_id, [&](Booked& e, auto each) {
    const std::uint64_t consumed = fold_leases(each);
    reclaimed = std::min(consumed, m);
    state_.store({consumed - reclaimed, 0});
    e.amount = reclaimed;
    return true;
  });
  return reclaimed;
}

std::uint64_t GovernanceBudgetTracker::stamp(const Booked& booked) const noexcept {
  // The system clock's reading for the event orders it too; a test's clock may stand still
  // or go back, so its events take the monotonic clock's order.
  if (!system_clock_) return Log::monotonic_stamp();
  // Times before the epoch all order as 0, and very late ones are capped so that the product in
  // nanoseconds does not overflow.
  if (booked.secs < 0) return 0;
  constexpr std::int64_t kMaxSecs = INT64_MAX / 1'000'000'000;
  return static_cast<std::uint64_t>(std::min(booked.secs, kMaxSecs)) * 1'000'000'000 + booked.nanos;
}

GovernanceBudgetTracker::Booked GovernanceBudgetTracker::event(BudgetEventType::Kind kind,
                                                               std::uint64_t amount) const {
  const core::Timestamp at = system_clock_ ? system_governance_now() : clock_();
  Booked e;
  e.secs = at.secs;
  e.nanos = at.nanos;
  e.amount = amount;
  e.kind = kind;
  return e;
}

std::vector<BudgetEvent> GovernanceBudgetTracker::events() const {
  // The stored dimension and agent numbers are positions in the lists of the shard that booked the
  // event, so they must be resolved with that same shard.
  return events_.copy_as([](const Booked& b, const ShardState& shard) {
    BudgetEvent e;
    e.dimension = shard.dimensions[b.dimension];
    e.event_type.kind = b.kind;
    e.amount_microdollars = b.amount;
    e.timestamp = core::Timestamp{b.secs, b.nanos};
    if (b.agent != 0) e.agent_id = shard.agents[b.agent - 1];
    return e;
  });
}

double GovernanceBudgetTracker::remaining_pct() const noexcept {
  return budget_remaining_pct(allocated_.load(), total_consumed());
}

BudgetSnapshot GovernanceBudgetTracker::snapshot() const {
  const std::uint64_t a = allocated_.load();
  const std::uint64_t c = total_consumed();
  std::string zone;
  bool exhausted = false;
  // A budget of 0 counts as exhausted even when nothing was consumed. This branch also keeps the
  // ratio below from dividing by zero.
  if (a == 0 || c >= a) {
    zone = "blocked";
    exhausted = true;
  } else {
    const double ratio = static_cast<double>(c) / static_cast<double>(a);
    // The highest threshold is tested first, and each bound belongs to the stricter zone: 850,000
    // of 1,000,000 is 0.85 and gives "flagged", exactly 0.80 does too.
    zone = ratio >= 0.95 ? "held" : ratio >= 0.80 ? "flagged" : ratio >= 0.60 ? "warning" : "normal";
  }
  DimensionSnapshot dim{"financial", static_cast<double>(a) / 1e6, static_cast<double>(c) / 1e6,
                        budget_remaining_pct(a, c), std::move(zone)};
  return BudgetSnapshot{{std::move(dim)}, c, clock_(), exhausted};
}

void GovernanceBudgetTracker::reset_consumption() {
  // Events, name lists, leases and the total are cleared together. Events hold positions in the
  // lists, and an unused lease left behind would later be subtracted from a total that no longer
  // includes it. The allocated amount stays as it is.
  events_.clear_and([&](auto each) {
    each([](ShardState& shard) {
      shard.lease.unused = 0;
      shard.dimensions.clear();
      shard.agents.clear();
    });
    state_.store({0, 0});
  });
}

}  // namespace rudivir::morvel_agents
