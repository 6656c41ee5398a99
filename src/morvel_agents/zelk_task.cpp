/*
 * Runs one task through a fixed chain of gates and books what it cost. A run first takes a slot in
 * the engine's shared task counter, then must pass the governance gate and the budget gate before
 * the delegate is started; the first refusal ends it. The run object owns the slot, so its
 * destructor gives the slot back on whichever path the run ends. The coroutine at the end joins
 * both halves around an awaited delegate, while begin and finish serve callers that already have
 * the answer.
 */
#include "morvel_agents/zelk_task.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "core/float_format.h"
#include "core/log.h"
#include "core/value.h"

namespace rudivir::morvel_agents {

namespace {

constexpr std::string_view kTarget = "morvel_agents::zelk_engine";

// Raises the counter by one while it is below the limit; the count read when it is not.
std::expected<void, std::uint64_t> take_slot(std::atomic<std::uint64_t>& counter, std::uint64_t limit) {
  // A failed exchange reloads `current`, so the limit is tested again against the fresh count and
  // concurrent callers cannot push the counter past it. With a limit of 2 and a count of 2 the
  // loop is skipped and 2 is returned as the error; a limit of 0 refuses every caller.
  std::uint64_t current = counter.load(std::memory_order_acquire);
  while (current < limit) {
    if (counter.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel, std::memory_order_acquire))
      return {};
  }
  return std::unexpected(current);
}

// A cached snapshot the governance engine no longer vouches for is dropped.
void evict_stale_snapshot(const ZelkEngine& engine, std::string_view role_address) {
  const bool stale = engine.envelope_cache->with(role_address, [&](const zelk::EffectiveEnvelopeSnapshot& cached) {
    // A check that fails counts as stale, the same as one that answers false.
    auto current = engine.governance->is_envelope_chain_current(role_address, cached);
    return !current || !*current;
  });
  if (stale) engine.envelope_cache->erase(role_address);
}

void refresh_snapshot(const ZelkEngine& engine, const std::string& role_address) {
  auto snapshot = engine.governance->shared_envelope(role_address);
  if (snapshot) {
    engine.envelope_cache->put(std::string_view(role_address), std::move(*snapshot));
    return;
  }
  const std::string error = snapshot.error().message();
  core::log_event(core::LogLevel::Debug, kTarget,
                  "could not refresh the cached effective-envelope snapshot; any previous snapshot for this role is "
                  "left in place. The gate has already run and no decision reads this cache, so this does not affect "
                  "authorization",
                  {{"role_address", role_address}, {"error", error}});
}

core::Value hold_context(const zelk::ZelkGovernanceVerdict& verdict) {
  core::ValueMap details;
  for (const auto& [key, value] : verdict.details) details.insert(key, core::Value(value));
  core::ValueMap context;
  // The zone is a fixed text because the only caller builds this context for a Held verdict.
  context.insert("zone", core::Value("Held"));
  context.insert("reason", core::Value(verdict.reason));
  context.insert("action", core::Value(verdict.action));
  context.insert("role_address", core::Value(verdict.role_address));
  context.insert("details", core::Value(std::move(details)));
  return core::Value(std::move(context));
}

// The governance gate: nothing to let the run continue, else why it stops.
std::optional<ExecutorError> governance_gate(const ZelkEngine& engine, const std::string& role_address,
                                             const std::string& task_id) {
  const zelk::VerdictContext no_context;
  auto verdict = engine.governance->verify_action(role_address, task_id, no_context);
  // A check that cannot be made stops the run rather than letting it through.
  if (!verdict) return governance_violation(fmt::format("governance check failed for '{}'", task_id));
  if (verdict->zone == zelk::GradientZone::Blocked)
    return governance_violation(fmt::format("action '{}' blocked by governance: {}", task_id, verdict->reason));
  // With auto-hold off, a Held verdict falls through and the run continues.
  if (verdict->zone == zelk::GradientZone::Held && engine.config.auto_hold_on_governance) {
    auto held = engine.bypass->hold_with_context(core::Uuid{}, fmt::format("governance hold for '{}'", task_id),
                                                 hold_context(*verdict));
    // If the hold cannot be recorded, its own error stops the run, so a held action never passes
    // for want of a hold id.
    if (!held) return std::move(held.error());
    return ExecutorError::with_id(ExecutorError::Kind::BypassRequired, *held);
  }
  return std::nullopt;
}

std::optional<ExecutorError> budget_gate(const ZelkEngine& engine, const std::string& task_id) {
  // Spending must be strictly below the allocation: 9 of 10 passes, 10 of 10 is held, and so is 0
  // of 0. The task's own cost is not known yet, so it plays no part here.
  if (engine.budget->total_consumed() < engine.budget->total_allocated()) return std::nullopt;
  auto held = engine.bypass->hold(core::Uuid{}, fmt::format("budget exhausted for '{}'", task_id),
                                  core::Duration::from_secs(3600));
  if (!held) return std::move(held.error());
  return ExecutorError::with_id(ExecutorError::Kind::BypassRequired, *held);
}

// Books a positive cost; a cost above what remains is left unbooked (the run still succeeds).
std::optional<ExecutorError> book_cost(const ZelkEngine& engine, const std::string& task_id, double cost) {
  if (!(cost > 0.0)) return std::nullopt;  // zero, negative and NaN book nothing
  auto booked = engine.budget->record_consumption("financial", cost);
  if (!booked)
    return ExecutorError::make(ExecutorError::Kind::EnvelopeAdapter,
                               "delegate reported an unbookable cost: " + booked.error().message());
  if (!booked->within_budget) {
    const std::string cost_text = core::display_float(cost);
    core::log_event(core::LogLevel::Warn, kTarget, "delegate cost exceeds the remaining budget; nothing was booked",
                    {{"task_id", task_id}, {"cost", cost_text}});
  }
  return std::nullopt;
}

}  // namespace

std::expected<ZelkTaskRun, ExecutorError> ZelkTaskRun::begin(const ZelkEngine& engine, std::string_view role_address,
                                                              std::string task_id) {
  if (auto refused = take_slot(*engine.task_counter, engine.config.max_agents); !refused)
    return std::unexpected(ExecutorError::max_agents_exceeded(engine.config.max_agents, refused.error()));
  // From here the run owns the slot taken above, and each early return below releases it through
  // the destructor. `task_id` is moved from, hence the later uses of `run.task_id_`.
  ZelkTaskRun run(engine, std::move(task_id));
  const std::string role(role_address);
  evict_stale_snapshot(engine, role);
  if (auto stop = governance_gate(engine, role, run.task_id_)) return std::unexpected(std::move(*stop));
  // Reached only once governance has let the action pass, so a refused role gets no new snapshot.
  refresh_snapshot(engine, role);
  if (auto stop = budget_gate(engine, run.task_id_)) return std::unexpected(std::move(*stop));
  return run;
}

std::expected<DelegateResult, ExecutorError> ZelkTaskRun::finish(std::expected<DelegateResult, std::string> answer) && {
  if (!answer)
    return std::unexpected(
        ExecutorError::make(ExecutorError::Kind::AgentSpawn, "delegate execution failed: " + answer.error()));
  // A booking error replaces the delegate's answer, although the work is already done.
  if (auto stop = book_cost(*engine_, task_id_, answer->cost_usd)) return std::unexpected(std::move(*stop));
  return std::move(*answer);
}

// Clearing the source's flag leaves one owner, so the slot is not released twice when begin's
// local run is moved into its result.
ZelkTaskRun::ZelkTaskRun(ZelkTaskRun&& other) noexcept
    : engine_(other.engine_), task_id_(std::move(other.task_id_)), holds_slot_(std::exchange(other.holds_slot_, false)) {}

// The slot is let go however the run ends, a failure of any step included.
ZelkTaskRun::~ZelkTaskRun() {
  if (holds_slot_) engine_->task_counter->fetch_sub(1, std::memory_order_acq_rel);
}

// The parameters are taken by value so that they live in the coroutine frame across the wait; the
// run points at this `engine` copy and is destroyed before it.
boost::asio::awaitable<std::expected<DelegateResult, ExecutorError>> run_zelk_task(
    ZelkEngine engine, std::string role_address, std::string task_id, core::JsonText inputs,
    std::shared_ptr<TaskDelegate> delegate) {
  // `task_id` is copied here because the delegate receives the original below.
  auto run = ZelkTaskRun::begin(engine, role_address, task_id);
  if (!run) co_return std::unexpected(std::move(run.error()));
  auto work = delegate->execute(std::move(task_id), std::move(inputs));
  std::expected<DelegateResult, std::string> answer = co_await std::move(work);
  co_return std::move(*run).finish(std::move(answer));
}

}  // namespace rudivir::morvel_agents
