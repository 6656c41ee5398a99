// The money side of model calls: dollars to microdollars, the cost tracker that prices
// each call from per-model token prices and refuses a call that would pass a dollar
// limit, the reservation counters (allocated, reserved, committed) with their one-shot
// threshold alert, and the unified tracker that combines both.
//
// Money is in microdollars (u64; 1 USD = 1,000,000). The reservation counters keep
// (reserved, committed) in one 128-bit word changed by compare-and-swap, so a check
// against `allocated` and the change it allows cannot be split; no lock and no
// allocation on their paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/atomic_u64_pair.h"
#include "morvel/agent_errors.h"
#include "morvel/budget_clock.h"
#include "morvel/llm/chat.h"

namespace rudivir::morvel {

// The largest dollar amount that converts: the double nearest (2^64 - 1) / 10^6.
inline constexpr double kMaxMicrodollarDollars = 18446744073709.55;

// x * 10^6 rounded half away from zero; 0 for x <= 0; AmountNotRepresentable carrying
// `label` and x for a non-finite x or one above kMaxMicrodollarDollars.
std::expected<std::uint64_t, CostError> dollars_to_microdollars(double amount,
                                                                std::string_view label = "USD amount");

struct ModelPricing {
  double prompt_price_per_token = 0.0;      // dollars
  double completion_price_per_token = 0.0;  // dollars
  friend bool operator==(const ModelPricing&, const ModelPricing&) = default;
};

struct CostConfig {
  std::map<std::string, ModelPricing, std::less<>> models;  // exact, case-sensitive names
  std::optional<ModelPricing> default_pricing;
  std::optional<double> budget_limit;  // dollars
};

// The model's own entry, else the default pricing, else UnknownModel.
std::expected<ModelPricing, CostError> lookup_pricing(const CostConfig& config, std::string_view model);

struct CostRecord {
  std::string model;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  double cost = 0.0;  // dollars, before rounding to microdollars
  UtcTime timestamp{};
};

class CostTracker {
 public:
  // `clock` stamps the records (the system clock when null).
  explicit CostTracker(CostConfig config, std::shared_ptr<const BudgetClockSource> clock = nullptr);

  // Prices the call and counts it; a failure (no pricing, cost not representable,
  // limit passed) changes nothing.
  std::expected<CostRecord, CostError> record(std::string_view model, const TokenUsage& usage);
  void reset();

  const CostConfig& config() const noexcept { return config_; }
  std::uint64_t total_cost_microdollars() const noexcept { return total_cost_.load(); }
  double total_cost_usd() const noexcept { return static_cast<double>(total_cost_.load()) / 1e6; }
  std::uint64_t total_prompt_tokens() const noexcept { return prompt_tokens_.load(); }
  std::uint64_t total_completion_tokens() const noexcept { return completion_tokens_.load(); }
  std::uint64_t request_count() const noexcept { return requests_.load(); }
  std::vector<CostRecord> records() const;

 private:
  CostConfig config_;
  std::shared_ptr<const BudgetClockSource> clock_;
  std::atomic<std::uint64_t> total_cost_{0};
  std::atomic<std::uint64_t> prompt_tokens_{0};
  std::atomic<std::uint64_t> completion_tokens_{0};
  std::atomic<std::uint64_t> requests_{0};
  mutable std::mutex records_mutex_;
  std::vector<CostRecord> records_;
};

struct BudgetSnapshot {
  std::uint64_t allocated = 0;
  std::uint64_t reserved = 0;
  std::uint64_t committed = 0;
  friend bool operator==(const BudgetSnapshot&, const BudgetSnapshot&) = default;
};

// A refused reservation.
struct BudgetError {
  std::uint64_t requested = 0;
  std::uint64_t allocated = 0;
  std::uint64_t reserved = 0;
  std::uint64_t committed = 0;
  std::uint64_t remaining = 0;
  // "budget exceeded: cannot reserve {} microdollars (allocated={}, reserved={},
  // committed={}, remaining={})".
  std::string message() const;
};

// Called once, when (reserved + committed) / allocated first reaches the threshold.
using BudgetAlertCallback = std::function<void(const BudgetSnapshot& snapshot, double ratio, double threshold)>;

class BudgetTracker {
 public:
  explicit BudgetTracker(std::uint64_t allocated) : allocated_(allocated) {}
  // Continues a persisted account: its three values taken unchecked (pending reservations
  // stay reserved), no alert registered.
  explicit BudgetTracker(const BudgetSnapshot& restored);
  BudgetTracker(const BudgetTracker&) = delete;
  BudgetTracker& operator=(const BudgetTracker&) = delete;

  // Adds `amount` to reserved unless that overflows or reserved + committed would pass
  // allocated; then runs the threshold alert check.
  std::expected<void, BudgetError> try_reserve(std::uint64_t amount);
  // reserved -= min(reserved, `reserved`), committed += `actual` (saturating), in one step.
  void record(std::uint64_t reserved, std::uint64_t actual);
  // committed += amount (saturating); allocated is not consulted: the spending happened.
  void commit(std::uint64_t amount);
  // Back to a fresh account: reserved and committed 0, the alert re-armed.
  void reset(std::uint64_t allocated);

  // The alert fires at most once; a fraction outside (0, 1] or NaN is refused.
  bool set_threshold_alert(double fraction, BudgetAlertCallback callback);

  BudgetSnapshot snapshot() const noexcept;
  // allocated - reserved - committed, each step floored at 0.
  std::uint64_t remaining() const noexcept;
  std::uint64_t allocated() const noexcept { return allocated_.load(); }

 private:
  // With the account just stored by a compare-and-swap.
  void check_alert(std::uint64_t allocated, core::AtomicU64Pair::Value pair);

  // Low half reserved, high half committed.
  core::AtomicU64Pair pair_;
  alignas(64) std::atomic<std::uint64_t> allocated_;
  struct Alert {
    double fraction;
    BudgetAlertCallback callback;
  };
  // Written once before use; read lock-free after that.
  std::atomic<const Alert*> alert_{nullptr};
  std::unique_ptr<const Alert> alert_owner_;
  std::once_flag alert_once_;
  std::atomic<bool> fired_{false};
};

struct UnifiedCostRecord {
  std::string model;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  double cost_usd = 0.0;
  double budget_remaining_usd = 0.0;
};

// A cost tracker and reservation counters whose allocation is the budget.
class UnifiedBudgetTracker {
 public:
  UnifiedBudgetTracker(CostConfig config, std::uint64_t budget_microdollars)
      : costs_(std::move(config)), budget_(budget_microdollars) {}
  // A fresh cost half beside a budget half continuing `restored_budget`.
  UnifiedBudgetTracker(CostConfig config, const BudgetSnapshot& restored_budget)
      : costs_(std::move(config)), budget_(restored_budget) {}

  // Records the call with the cost tracker, then commits its cost to the counters
  // (a tracker can end up over budget: the call has happened).
  std::expected<UnifiedCostRecord, CostError> record_usage(std::string_view model, const TokenUsage& usage);
  std::expected<void, BudgetError> try_reserve(std::uint64_t amount) { return budget_.try_reserve(amount); }

  CostTracker& costs() noexcept { return costs_; }
  const CostTracker& costs() const noexcept { return costs_; }
  BudgetTracker& budget() noexcept { return budget_; }
  const BudgetTracker& budget() const noexcept { return budget_; }

 private:
  CostTracker costs_;
  BudgetTracker budget_;
};

}  // namespace rudivir::morvel
