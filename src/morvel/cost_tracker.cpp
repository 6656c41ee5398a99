/*
 * Turns the cost of model calls into whole microdollars and keeps it in two independent ledgers.
 * The cost tracker prices a call, checks the dollar limit and charges the total in one
 * compare-and-swap loop, then updates token counters and a mutex-guarded list. The reservation
 * ledger changes its reserved and committed halves together, again by compare-and-swap, and hands
 * the pair it has just stored to the alert check. The unified tracker charges the cost tracker
 * first and commits to the ledger only if that succeeded.
 */
#include "morvel/cost_tracker.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "morvel/llm_metrics.h"

namespace rudivir::morvel {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compares against kMax - b because a + b itself could wrap. With a = kMax - 1 and b = 5, a
// exceeds kMax - 5, so the result is kMax.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMax - b ? kMax : a + b; }

CostError not_representable(std::string_view label, double amount) {
  CostError e{CostError::Kind::AmountNotRepresentable, std::string(label)};
  e.spent = amount;
  return e;
}

using Pair = core::AtomicU64Pair::Value;
using core::SpinBackoff;

// These three helpers fix which half means what; code that builds or reads a pair should go
// through them, except where both halves are zero.
std::uint64_t reserved_of(Pair p) noexcept { return p.low; }
std::uint64_t committed_of(Pair p) noexcept { return p.high; }
Pair make_pair(std::uint64_t reserved, std::uint64_t committed) noexcept { return Pair{reserved, committed}; }

// Subtracts in two floored steps, since unsigned subtraction would wrap and reserved + committed
// could overflow. Allocated 100, reserved 30 and committed 80 give 70, then 0.
std::uint64_t remaining_of(std::uint64_t allocated, std::uint64_t reserved, std::uint64_t committed) noexcept {
  const std::uint64_t after_reserved = allocated > reserved ? allocated - reserved : 0;
  return after_reserved > committed ? after_reserved - committed : 0;
}

}  // namespace

std::expected<std::uint64_t, CostError> dollars_to_microdollars(double amount, std::string_view label) {
  // Must come first: NaN fails both comparisons below and would reach the integer cast, which is
  // undefined for it.
  if (!std::isfinite(amount)) return std::unexpected(not_representable(label, amount));
  if (amount <= 0) return 0;
  if (amount > kMaxMicrodollarDollars) return std::unexpected(not_representable(label, amount));
  // Rounds to the nearest microdollar, so a cost of 0.0000004 dollars scales to 0.4 and counts as
  // 0.
  const double scaled = std::round(amount * 1'000'000.0);
  // At the bound the product rounds to 2^64, one past the range: it saturates.
  if (scaled >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(scaled);
}

std::expected<ModelPricing, CostError> lookup_pricing(const CostConfig& config, std::string_view model) {
  if (auto it = config.models.find(model); it != config.models.end()) return it->second;
  if (config.default_pricing) return *config.default_pricing;
  return std::unexpected(CostError{CostError::Kind::UnknownModel, std::string(model)});
}

// A null clock is replaced here, so record can dereference clock_ without a check.
CostTracker::CostTracker(CostConfig config, std::shared_ptr<const BudgetClockSource> clock)
    : config_(std::move(config)), clock_(clock ? std::move(clock) : std::make_shared<SystemBudgetClock>()) {}

// Pricing and conversion can fail, so both finish before any counter moves. For example, 1000
// prompt tokens at 0.000002 and 500 completion tokens at 0.000004 cost 0.004 dollars, charged as
// 4000 microdollars.
std::expected<CostRecord, CostError> CostTracker::record(std::string_view model, const TokenUsage& usage) {
  auto pricing = lookup_pricing(config_, model);
  if (!pricing) return std::unexpected(std::move(pricing.error()));
  const double cost = pricing->prompt_price_per_token * static_cast<double>(usage.prompt_tokens) +
                      pricing->completion_price_per_token * static_cast<double>(usage.completion_tokens);
  auto micro = dollars_to_microdollars(cost, "computed request cost");
  if (!micro) return std::unexpected(std::move(micro.error()));
  const std::uint64_t m = *micro;

  if (config_.budget_limit) {
    const double limit = *config_.budget_limit;
    if (!std::isfinite(limit)) return std::unexpected(not_representable("configured budget limit", limit));
    // Truncated toward zero; a negative limit allows nothing, one past the range everything.
    const double scaled = std::trunc(limit * 1'000'000.0);
    const std::uint64_t limit_micro =
        scaled <= 0 ? 0 : (scaled >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(scaled));
    std::uint64_t total = total_cost_.load();
    for (;;) {
      const std::uint64_t next = sat_add(total, m);
      // Reaching the limit exactly is allowed. With a limit of 1 dollar and 999,000 already spent,
      // a call of 1,000 passes; one more microdollar is refused, and spent reports the total it
      // would have made, 1.000001.
      if (next > limit_micro) {
        CostError e{CostError::Kind::BudgetExceeded};
        e.spent = static_cast<double>(next) / 1e6;
        e.limit = limit;
        return std::unexpected(std::move(e));
      }
      // A failed swap reloads total, so the next round checks the limit against what other threads
      // have charged meanwhile.
      if (total_cost_.compare_exchange_weak(total, next)) break;
    }
  } else {
    total_cost_.fetch_add(m);
  }
  // Reached only by accepted calls. These are separate atomics, so a concurrent reader may see the
  // cost before the matching token and request counts.
  prompt_tokens_.fetch_add(usage.prompt_tokens);
  completion_tokens_.fetch_add(usage.completion_tokens);
  requests_.fetch_add(1);
  record_llm_cost_metrics(model, usage.prompt_tokens, usage.completion_tokens, m);

  CostRecord rec{std::string(model), usage.prompt_tokens, usage.completion_tokens, cost, clock_->now()};
  std::lock_guard lock(records_mutex_);
  records_.push_back(rec);
  return rec;
}

// Clears each counter separately, so totals and list agree afterwards only if no record call
// overlaps.
void CostTracker::reset() {
  total_cost_.store(0);
  prompt_tokens_.store(0);
  completion_tokens_.store(0);
  requests_.store(0);
  std::lock_guard lock(records_mutex_);
  records_.clear();
}

std::vector<CostRecord> CostTracker::records() const {
  std::lock_guard lock(records_mutex_);
  return records_;
}

std::string BudgetError::message() const {
  return fmt::format("budget exceeded: cannot reserve {} microdollars (allocated={}, reserved={}, committed={}, "
                     "remaining={})",
                     requested, allocated, reserved, committed, remaining);
}

// A restored account may already exceed its allocation; remaining then reads 0 and try_reserve
// refuses.
BudgetTracker::BudgetTracker(const BudgetSnapshot& restored)
    : pair_(make_pair(restored.reserved, restored.committed)), allocated_(restored.allocated) {}

std::expected<void, BudgetError> BudgetTracker::try_reserve(std::uint64_t amount) {
  const std::uint64_t allocated = allocated_.load();
  // A wrong guess does no harm on the success path, because the swap succeeds only if both halves
  // match the stored pair.
  Pair current = pair_.guess();
  bool exact = false;  // whether `current` was read atomically
  SpinBackoff backoff;
  for (;;) {
    const std::uint64_t reserved = reserved_of(current);
    const std::uint64_t committed = committed_of(current);
    // The second test is evaluated only when reserved + amount fits, so neither it nor the sum
    // below can wrap. With allocated 100, reserved 30 and committed 50, an amount of 20 passes and
    // 21 is refused with 20 remaining.
    const bool overflow = reserved > kMax - amount || reserved + amount > kMax - committed;
    if (overflow || reserved + amount + committed > allocated) {
      // A refusal rests on a real state, never on a guess.
      if (!exact) {
        current = pair_.load();
        exact = true;
        continue;
      }
      return std::unexpected(
          BudgetError{amount, allocated, reserved, committed, remaining_of(allocated, reserved, committed)});
    }
    const Pair next = make_pair(reserved + amount, committed);
    if (pair_.compare_exchange(current, next)) {
      check_alert(allocated, next);
      return {};
    }
    exact = true;  // a failed swap hands back the pair it found
    backoff.pause();
  }
}

// Nothing here can be refused, so a guess needs no confirming load. From reserved 30 and committed
// 50, record(20, 25) stores 10 and 75.
void BudgetTracker::record(std::uint64_t reserved, std::uint64_t actual) {
  Pair current = pair_.guess();
  SpinBackoff backoff;
  for (;;) {
    const std::uint64_t r = reserved_of(current);
    const Pair next = make_pair(r > reserved ? r - reserved : 0, sat_add(committed_of(current), actual));
    if (pair_.compare_exchange(current, next)) {
      check_alert(allocated_.load(), next);
      return;
    }
    backoff.pause();
  }
}

void BudgetTracker::commit(std::uint64_t amount) { record(0, amount); }

// Re-arms the alert after the old totals are cleared. The registered threshold and callback stay
// in place.
void BudgetTracker::reset(std::uint64_t allocated) {
  allocated_.store(allocated);
  pair_.store(Pair{0, 0});
  fired_.store(false);
}

bool BudgetTracker::set_threshold_alert(double fraction, BudgetAlertCallback callback) {
  // The negated form also rejects NaN. Testing before call_once keeps a bad argument from using up
  // the single registration.
  if (!(fraction > 0.0 && fraction <= 1.0) || !callback) return false;
  bool taken = false;
  std::call_once(alert_once_, [&] {
    alert_owner_ = std::make_unique<const Alert>(Alert{fraction, std::move(callback)});
    // The release store publishes the finished Alert to the acquire load in check_alert;
    // alert_owner_ keeps it alive as long as the tracker. Usage already past the threshold is
    // noticed at the next change, not here.
    alert_.store(alert_owner_.get(), std::memory_order_release);
    taken = true;
  });
  return taken;
}

// Works on the pair the caller stored, not a fresh read, so the callback sees the state that
// crossed the threshold. With 100 allocated and a fraction of 0.8, a use of 79 returns early and
// 80 goes on.
void BudgetTracker::check_alert(std::uint64_t allocated, Pair p) {
  const Alert* alert = alert_.load(std::memory_order_acquire);
  if (alert == nullptr || allocated == 0) return;
  const std::uint64_t used = sat_add(reserved_of(p), committed_of(p));
  const double ratio = static_cast<double>(used) / static_cast<double>(allocated);
  if (ratio < alert->fraction) return;
  // The exchange lets one of several racing threads through. It follows the ratio test so that a
  // low reading does not spend the alert. The callback then runs on the thread that changed the
  // account, before its call returns.
  if (fired_.exchange(true)) return;
  alert->callback(BudgetSnapshot{allocated, reserved_of(p), committed_of(p)}, ratio, alert->fraction);
}

BudgetSnapshot BudgetTracker::snapshot() const noexcept {
  const Pair p = pair_.load();
  return BudgetSnapshot{allocated_.load(), reserved_of(p), committed_of(p)};
}

std::uint64_t BudgetTracker::remaining() const noexcept {
  const Pair p = pair_.load();
  return remaining_of(allocated_.load(), reserved_of(p), committed_of(p));
}

std::expected<UnifiedCostRecord, CostError> UnifiedBudgetTracker::record_usage(std::string_view model,
                                                                               const TokenUsage& usage) {
  auto rec = costs_.record(model, usage);
  if (!rec) return std::unexpected(std::move(rec.error()));
  // Converts the same unrounded cost with the same function as the cost tracker, so both ledgers
  // count the same microdollars.
  auto micro = dollars_to_microdollars(rec->cost, "computed request cost");
  if (!micro) return std::unexpected(std::move(micro.error()));
  // Leaves reserved untouched; a reservation made beforehand is released through budget().record.
  budget_.commit(*micro);
  return UnifiedCostRecord{std::move(rec->model),   rec->prompt_tokens,
                           rec->completion_tokens, usage.total_tokens,
                           rec->cost,              static_cast<double>(budget_.remaining()) / 1e6};
}

}  // namespace rudivir::morvel
