#include "morvel_agents/orchestration/multi_agent.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/async/semaphore.h"
#include "core/log.h"
#include "morvel_agents/orchestration/internal/task_set.h"

namespace rudivir::morvel_agents {

namespace asio = boost::asio;
using core::LogLevel;

void MultiAgentOrchestrator::set_concurrency_limit(std::size_t limit) {
  if (limit == 0) {
    RUDIVIR_LOG(LogLevel::Warn, kMultiAgentTarget, "concurrency_limit must be at least 1; using 1");
    limit = 1;
  }
  concurrency_limit_ = limit;
}

namespace {

using NamedOutcome = std::pair<std::string, AgentOutcome>;

// Runs with the permit its spawner acquired, giving it back when the agent is done. The
// semaphore is held first so that it outlives the permit, whenever the task ends.
asio::awaitable<NamedOutcome> limited_run(std::shared_ptr<core::async::Semaphore> semaphore,
                                          core::async::SemaphorePermit permit, std::shared_ptr<BaseAgent> agent,
                                          std::string name, std::string input) {
  auto running = agent->run(std::move(input));
  auto outcome = co_await std::move(running);
  permit.release();
  semaphore.reset();
  co_return NamedOutcome{std::move(name), std::move(outcome)};
}

}  // namespace

asio::awaitable<OrchestrationOutcome> MultiAgentOrchestrator::orchestrate(std::string input) const {
  if (auto refused = llm_call_gate(governance_, "multi_agent_orchestrator")) co_return std::unexpected(std::move(*refused));
  if (agents_.empty()) co_return std::unexpected(AgentError::configuration("no agents registered in orchestrator"));

  std::vector<std::string> selected;
  std::unordered_set<std::string_view> chosen;
  for (const auto& route : routes_) {
    if (route.condition && !route.condition(input)) continue;
    if (!agents_.find(route.agent)) continue;
    if (!chosen.insert(route.agent).second) continue;
    selected.push_back(route.agent);
  }
  if (selected.empty()) co_return std::unexpected(AgentError::configuration("no routes matched the input"));
  auto levels = dependencies_.execution_levels(selected);
  if (!levels) co_return std::unexpected(AgentError::configuration(levels.error().to_string()));

  // Copies the run owns, so an abandoned call leaves nothing dangling.
  auto permits = std::make_shared<core::async::Semaphore>(concurrency_limit_);
  OrchestrationResult result;
  auto input_of = [&](const std::string& name) {
    auto it = dependencies_.declared.find(name);
    if (it == dependencies_.declared.end()) return input;
    std::string joined;
    bool any = false;
    for (const auto& dependency : it->second) {
      const AgentResult* answered = result.agent_results.find(dependency);
      if (!answered) continue;
      if (any) joined += "\n\n";
      joined += answered->response;
      any = true;
    }
    return any ? joined : input;
  };
  auto executor = co_await asio::this_coro::executor;
  for (const auto& level : *levels) {
    if (level.size() == 1) {
      const auto* agent = agents_.find(level.front());
      if (!agent) co_return std::unexpected(AgentError::configuration(fmt::format("agent '{}' not found", level.front())));
      auto running = run_agent(*agent, input_of(level.front()));
      auto outcome = co_await std::move(running);
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      result.agent_results.insert(level.front(), std::move(*outcome));
      continue;
    }
    internal::TaskSet<NamedOutcome> tasks(executor);
    // Settles one finished task: nothing, or the error that ends the call.
    auto settle = [&](internal::TaskOutcome<NamedOutcome>& done) -> std::optional<AgentError> {
      if (!done.value) return AgentError::configuration(fmt::format("agent task panicked: {}", done.failure));
      auto& [name, outcome] = *done.value;
      if (!outcome) return std::move(outcome.error());
      result.agent_results.insert(std::move(name), std::move(*outcome));
      return std::nullopt;
    };
    // A task is spawned once it holds a permit, so no more than the limit exist at once.
    for (const auto& name : level) {
      const auto* agent = agents_.find(name);
      if (!agent) co_return std::unexpected(AgentError::configuration(fmt::format("agent '{}' not found", name)));
      while (auto ready = tasks.try_next()) {
        if (auto failed = settle(*ready)) co_return std::unexpected(std::move(*failed));
      }
      std::optional<core::async::SemaphorePermit> permit = permits->try_acquire();
      if (!permit) {
        auto acquiring = permits->acquire();
        auto acquired = co_await std::move(acquiring);
        if (!acquired) co_return std::unexpected(AgentError::configuration("orchestration cancelled"));
        permit.emplace(std::move(*acquired));
      }
      tasks.spawn(limited_run(permits, std::move(*permit), *agent, name, input_of(name)));
    }
    while (tasks.pending() > 0) {
      auto done = tasks.try_next();
      if (!done) {
        auto next = tasks.next();
        done = co_await std::move(next);
      }
      if (!done) co_return std::unexpected(AgentError::configuration("orchestration cancelled"));
      if (auto failed = settle(*done)) co_return std::unexpected(std::move(*failed));
    }
  }

  if (aggregator_) {
    result.final_output = aggregator_(result.agent_results);
  } else {
    std::vector<std::pair<std::string, std::string>> answers;
    for (const auto& [name, agent_result] : result.agent_results) answers.emplace_back(name, agent_result.response);
    result.final_output = join_answer_blocks(answers);
  }
  for (const auto& [name, agent_result] : result.agent_results) {
    result.total_tokens = saturating_add(result.total_tokens, agent_result.total_tokens);
  }
  result.total_iterations = static_cast<std::uint32_t>(std::min<std::size_t>(result.agent_results.size(), UINT32_MAX));
  co_return result;
}

}  // namespace rudivir::morvel_agents
