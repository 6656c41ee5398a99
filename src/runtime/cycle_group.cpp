// A cycle group's iterations: time budgets, the termination condition over the iterations'
// outputs, and the checkpoint each iteration leaves.
#include "runtime/internal/cycle_group.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>

#include "core/async/race.h"
#include "runtime/checkpoint.h"
#include "runtime/internal/level_loop.h"
#include "runtime/internal/run_checkpoint.h"
#include "runtime/termination_eval.h"

namespace rudivir::runtime::internal {

namespace asio = boost::asio;
using core::NodeIndex;
using Clock = std::chrono::steady_clock;

namespace {

// The time one iteration may take, together with the limit it came from. `budget` is what is
// enforced, while `configured` is that limit's full value, kept for the error. With a 10 s cycle
// limit and 7 s spent, `budget` is 3 s and `configured` is 10 s.
struct IterationBudget {
  core::Duration budget;
  CycleLimitKind kind;
  core::Duration configured;
};

// Picks the tighter of the per-iteration limit and what is left of the cycle limit, or nullopt
// when neither is set. With 5 s per iteration and 12 s for the cycle, an iteration starting at 4 s
// gets 5 s of kind Iteration, and one starting at 9 s gets 3 s of kind Cycle.
std::optional<IterationBudget> iteration_budget(const core::CycleGroup& group,
                                                core::Duration since_start) {
  const auto& per_iteration = group.max_iteration_duration;
  const auto& whole = group.max_cycle_duration;
  if (!per_iteration && !whole) return std::nullopt;
  if (!whole) return IterationBudget{*per_iteration, CycleLimitKind::Iteration, *per_iteration};
  // The subtraction stops at zero, so a cycle already past its limit yields a zero budget, which
  // the caller turns into an interruption.
  const core::Duration remaining = whole->saturating_sub(since_start);
  // The comparison is strict, so on a tie the cycle limit is the one reported.
  if (per_iteration && *per_iteration < remaining) {
    return IterationBudget{*per_iteration, CycleLimitKind::Iteration, *per_iteration};
  }
  return IterationBudget{remaining, CycleLimitKind::Cycle, *whole};
}

}  // namespace

// `after_group` is where a resumed walk continues once this group has ended on its condition.
asio::awaitable<std::expected<void, RuntimeError>> run_cycle_group(std::shared_ptr<RunState> run,
                                                                   const core::CycleGroup& group,
                                                                   core::CheckpointCyclePosition after_group) {
  const core::Workflow& wf = *run->workflow;
  const std::string label = cycle_label(group.index);
  if (group.members.empty() || group.inner_levels.empty()) {
    co_return std::unexpected(RuntimeError::internal(fmt::format(
        "cycle {} has {} member(s) and {} derived inner level(s); an iterable group has at "
        "least one of each",
        label, group.members.size(), group.inner_levels.size())));
  }
  LevelScope scope{LevelScope::Kind::CycleIteration, std::vector<bool>(wf.node_count(), false)};
  for (const NodeIndex m : group.members) {
    // The bound check keeps a member index outside the workflow from writing past the end of the
    // bitmap.
    if (m < wf.node_count()) scope.members[m] = true;
  }
  const auto group_start = Clock::now();
  std::deque<IterationSnapshot> history;
  // At least one snapshot is kept even with a lookback of 0, so the condition can see the
  // iteration that just ended.
  const std::size_t history_bound = std::max<std::size_t>(group.history_lookback, 1);
  std::shared_ptr<const TerminationCallbackRegistry> callbacks;
  // Fetched once and held for the whole group: the evaluation context carries only a raw pointer
  // into it.
  if (group.termination) callbacks = run->runtime->termination_callbacks();
  // A resumed run continues its cycle at the checkpoint's next iteration; fresh runs start at 0.
  std::uint32_t i = 0;
  if (run->resume_cycle && run->resume_cycle->cycle_id == group.index) {
    i = run->resume_cycle->next_iteration;
    // The resume position is used up here, so a later pass over this group in the same run starts
    // again at 0.
    run->resume_cycle.reset();
  }
  // The level state the iterations pass on to each other.
  std::shared_ptr<LevelShared> carried;
  while (i < group.max_iterations) {
    const core::Duration since_start = elapsed_since(group_start);
    const auto budget = iteration_budget(group, since_start);
    // Checked before any node runs, so an exhausted cycle limit ends the group without starting
    // iteration `i`.
    if (budget && budget->budget.is_zero()) {
      co_return std::unexpected(RuntimeError(RuntimeError::CycleIterationInterrupted{
          label, i, budget->kind, budget->configured, IterationDisposition::Undetermined}));
    }
    core::CycleIterationContext cycle{
        .elapsed = since_start,
        .name = group.name,
        .group = group.index,
        .iteration = i,
        .cap = group.max_iterations,
    };
    if (budget) {
      // Only the levels run against this budget. Evaluating the condition and writing the
      // checkpoint are not cut short by it, but their time counts towards the cycle limit at the
      // next iteration.
      auto pending = core::async::with_timeout(execute_levels(run, scope, group.inner_levels, cycle, &carried),
                                               budget->budget.to_chrono());
      auto raced = co_await std::move(pending);
      // The outer result is empty when the levels did not finish in the race. Cancellation is
      // looked at first, so that a cancelled run is reported as such and not as a time limit. An
      // error from the levels themselves sits in the inner result, tested below.
      if (!raced) {
        if (run->token.is_cancelled()) {
          co_return std::unexpected(RuntimeError::cancelled(run->cancel_cause()));
        }
        co_return std::unexpected(RuntimeError(RuntimeError::CycleIterationInterrupted{
            label, i, budget->kind, budget->configured, IterationDisposition::Undetermined}));
      }
      if (!*raced) co_return std::unexpected(std::move(raced->error()));
    } else {
      auto pending = execute_levels(run, scope, group.inner_levels, cycle, &carried);
      auto result = co_await std::move(pending);
      if (!result) co_return std::unexpected(std::move(result.error()));
    }
    if (group.termination) {
      // Only a termination condition reads the iterations' outputs.
      IterationSnapshot snapshot;
      // The results lock ends with this block, before the checkpoint is awaited. Members without a
      // result are left out of the snapshot.
      std::lock_guard lock(run->results_mu);
      for (const auto& id : group.member_ids) {
        if (const core::ValueMap* out = run->results.find(*run->workflow, id)) snapshot.emplace(id, *out);
      }
      history.push_back(std::move(snapshot));
    }
    while (history.size() > history_bound) history.pop_front();
    // The condition is evaluated before the iteration's record is written, so the record of the
    // iteration that ended the group points past it: resuming from that record must not run an
    // iteration the condition has already ruled out.
    bool terminated = false;
    // A failed evaluation is held here until the checkpoint has been written. `terminated` stays
    // false in that case, so the record points to the next iteration and not past the group.
    std::optional<RuntimeError> faulted;
    if (group.termination) {
      const core::Duration since = elapsed_since(group_start);
      // The milliseconds come as 128 bits and are clamped to the largest uint64 rather than
      // truncated, which could make a long time look short.
      const unsigned __int128 ms = since.as_millis();
      const TerminationContext ctx{
          .history = history,
          .elapsed_ms = ms > std::numeric_limits<std::uint64_t>::max()
                            ? std::numeric_limits<std::uint64_t>::max()
                            : static_cast<std::uint64_t>(ms),
          .callbacks = callbacks.get(),
          .iteration = i,
      };
      auto done = evaluate_termination(*group.termination, ctx);
      if (!done) {
        faulted = RuntimeError(RuntimeError::CycleTerminationFaulted{label, i, done.error().message()});
      } else {
        terminated = *done;
      }
    }
    if (run->config().checkpoint_policy != CheckpointPolicy::Never) {
      const core::CheckpointCyclePosition position =
          terminated ? after_group
                     : core::CheckpointCyclePosition{
                           group.index, i == std::numeric_limits<std::uint32_t>::max() ? i : i + 1};
      // Awaited before any of the returns below, so the iteration's record is attempted whether
      // the group goes on, ends or fails.
      auto writing = checkpoint_run(run, wf.levels().size(), position);
      co_await std::move(writing);
    }
    if (faulted) co_return std::unexpected(std::move(*faulted));
    if (terminated) co_return std::expected<void, RuntimeError>{};
    // Adding 1 to the largest uint32 would wrap `i` to 0 and start the count again.
    if (i == std::numeric_limits<std::uint32_t>::max()) break;
    ++i;
  }
  // With a condition, getting here means it was not met within the cap, which is an error. Without
  // one, running out of iterations is the normal end. A resumed position already at the cap also
  // lands here without running anything.
  if (group.termination) {
    co_return std::unexpected(RuntimeError(
        RuntimeError::CycleIterationsExhausted{label, i, group.max_iterations, group.cap_source}));
  }
  co_return std::expected<void, RuntimeError>{};
}

}  // namespace rudivir::runtime::internal
