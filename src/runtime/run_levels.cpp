// Level orchestration: the plain walk over the workflow's levels, or the condensed walk that
// alternates acyclic segments with cycle groups.
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "runtime/internal/cycle_group.h"
#include "runtime/internal/level_loop.h"
#include "runtime/internal/run_state.h"

namespace rudivir::runtime::internal {

namespace asio = boost::asio;

namespace {

// The condensed walk: acyclic segments between the cycle groups.
asio::awaitable<std::expected<void, RuntimeError>> run_condensed(std::shared_ptr<RunState> run) {
  const core::Workflow& wf = *run->workflow;
  const core::Condensation& condensation = *wf.condensation();
  // The groups in walk order. A group that ends on its condition records the next one as the
  // resume position, or one past the last group id when none follows (a resume then runs no
  // group again).
  std::vector<std::uint32_t> group_walk;
  for (const auto& condensed_level : condensation.levels) {
    for (const auto c : condensed_level) {
      if (c < condensation.components.size() && condensation.components[c].is_group()) {
        group_walk.push_back(static_cast<std::uint32_t>(condensation.components[c].index));
      }
    }
  }
  std::size_t walked = 0;
  for (const auto& condensed_level : condensation.levels) {
    LevelScope segment{LevelScope::Kind::Segment, std::vector<bool>(wf.node_count(), false)};
    bool any = false;
    for (const auto c : condensed_level) {
      if (c >= condensation.components.size()) continue;
      const core::ComponentRef& ref = condensation.components[c];
      if (!ref.is_group() && ref.index < wf.node_count()) {
        segment.members[ref.index] = true;
        any = true;
      }
    }
    if (any) {
      auto pending = execute_levels(run, segment, wf.levels(), std::nullopt);
      auto result = co_await std::move(pending);
      if (!result) co_return result;
    }
    for (const auto c : condensed_level) {
      if (c >= condensation.components.size()) continue;
      const core::ComponentRef& ref = condensation.components[c];
      if (!ref.is_group()) continue;
      const std::size_t walk_index = walked++;
      // A resumed run passes over the groups that finished before the one it resumes in.
      if (run->resume_cycle && run->resume_cycle->cycle_id != ref.index) continue;
      if (ref.index >= condensation.groups.size()) {
        co_return std::unexpected(RuntimeError::internal(fmt::format(
            "condensation names cycle group {} but holds no group for it",
            fmt::format("CycleGroupId({})", ref.index))));
      }
      const core::CheckpointCyclePosition after_group{
          walk_index + 1 < group_walk.size() ? group_walk[walk_index + 1]
                                             : static_cast<std::uint32_t>(condensation.groups.size()),
          0};
      auto pending = run_cycle_group(run, condensation.groups[ref.index], after_group);
      auto result = co_await std::move(pending);
      if (!result) co_return result;
    }
  }
  co_return std::expected<void, RuntimeError>{};
}

}  // namespace

asio::awaitable<std::expected<void, RuntimeError>> run_levels(std::shared_ptr<RunState> run) {
  const core::Workflow& wf = *run->workflow;
  if (wf.condensation()) return run_condensed(std::move(run));
  // The plain walk is the level loop itself, without a coroutine frame of its own around it.
  // `run` is copied into the loop's frame and keeps the workflow, and so its levels, alive.
  static const LevelScope kWhole{};
  return execute_levels(run, kWhole, wf.levels(), std::nullopt);
}

}  // namespace rudivir::runtime::internal
