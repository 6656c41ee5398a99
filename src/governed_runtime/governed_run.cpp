/*
 * Finishes any memory recall before the goal reaches the agent loop, so a failed recall ends the
 * run with the loop unstarted.
 */
#include "governed_runtime/governed_run.h"

namespace rudivir::governed_runtime {

boost::asio::awaitable<std::expected<morvel_executor_core::TaodResult, morvel::MorvelError>> governed_runtime_run(
    morvel_executor_core::TaodRunner& runner, GovernedRunState& state, std::string goal) {
  if (state.recall) {
    auto recalling = state.recall->recall(goal);
    auto recalled = co_await std::move(recalling);
    if (!recalled) {
      // Text left by an earlier run must not outlive a refused recall, so both copies go.
      state.recalled.reset();
      runner.pending_system_section.reset();
      co_return std::unexpected(morvel::MorvelError::configuration(std::string(kRecallRefused) + recalled.error()));
    }
    // Copied here because the next line moves the text away.
    state.recalled = *recalled;
    runner.pending_system_section = std::move(*recalled);
  }
  auto running = morvel_executor_core::taod_run(runner, std::move(goal));
  co_return co_await std::move(running);
}

}  // namespace rudivir::governed_runtime
