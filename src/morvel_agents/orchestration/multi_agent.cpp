/*
 * Answers an input by running the agents whose routes match it, level by level along their
 * dependencies, and folding the answers into one result. A call first turns routes into registry
 * positions, then reuses the cached plan if it was built for the same selection, or builds and
 * stores a new one. Answers of earlier levels become the input of the agents that depend on them.
 * The first error ends the call, and answers already recorded are dropped with it.
 */
#include "morvel_agents/orchestration/multi_agent.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/async/semaphore.h"
#include "core/log.h"
#include "morvel_agents/orchestration/internal/fan_out.h"

namespace rudivir::morvel_agents {

namespace asio = boost::asio;
using core::LogLevel;

// Zero is raised to one because a semaphore without permits would leave the agents of a shared
// level waiting for ever.
void MultiAgentOrchestrator::set_concurrency_limit(std::size_t limit) {
  if (limit == 0) {
    RUDIVIR_LOG(LogLevel::Warn, kMultiAgentTarget, "concurrency_limit must be at least 1; using 1");
    limit = 1;
  }
  concurrency_limit_ = limit;
}

// What one selection of agents runs as, by registry position.
struct MultiAgentOrchestrator::Plan {
  std::vector<std::size_t> route_agents;  // per route: the agent's position, or npos
  std::vector<std::size_t> selection;     // the selected positions, in route order
  std::optional<std::string> error;       // the levels could not be formed
  std::vector<std::vector<std::size_t>> levels;
  // Per position: the selected agents it depends on, in declaration order.
  std::vector<std::vector<std::size_t>> inputs_from;
  std::vector<char> level_has_inputs;  // per level: some agent of it depends on another
  // The handles, so that work an abandoned call leaves behind keeps its agents.
  std::vector<std::shared_ptr<BaseAgent>> agents;
};

// Hands out a shared owner, so a call keeps its plan even if another call replaces it or the cache
// is reset meanwhile.
std::shared_ptr<const MultiAgentOrchestrator::Plan> MultiAgentOrchestrator::PlanCache::get() const {
  std::lock_guard lock(mu_);
  return plan_;
}

void MultiAgentOrchestrator::PlanCache::put(std::shared_ptr<const Plan> plan) const {
  std::lock_guard lock(mu_);
  plan_ = std::move(plan);
}

// A cached plan holds positions, levels and agent handles, so it is valid only while routes,
// registry and dependencies stay as they were when it was built.
void MultiAgentOrchestrator::PlanCache::reset() {
  std::lock_guard lock(mu_);
  plan_.reset();
}

asio::awaitable<OrchestrationOutcome> MultiAgentOrchestrator::orchestrate(std::string input) const {
  if (auto refused = llm_call_gate(governance_, "multi_agent_orchestrator")) co_return std::unexpected(std::move(*refused));
  if (agents_.empty()) co_return std::unexpected(AgentError::configuration("no agents registered in orchestrator"));

  constexpr std::size_t npos = AgentRegistry::npos;
  std::shared_ptr<const Plan> plan = plan_.get();
  std::vector<std::size_t> fresh_route_agents;
  if (!plan) {
    fresh_route_agents.reserve(routes_.size());
    for (const auto& route : routes_) fresh_route_agents.push_back(agents_.position(route.agent));
  }
  const std::vector<std::size_t>& route_agents = plan ? plan->route_agents : fresh_route_agents;
  std::vector<std::size_t> selection;
  selection.reserve(routes_.size());
  std::vector<char> chosen(agents_.size(), 0);
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    const auto& route = routes_[r];
    // A route without a condition matches every input.
    if (route.condition && !route.condition(input)) continue;
    const std::size_t at = route_agents[r];
    // Routes to unregistered agents are skipped, and an agent matched by several routes runs once,
    // at the place of its first match.
    if (at == npos || chosen[at]) continue;
    chosen[at] = 1;
    selection.push_back(at);
  }
  if (selection.empty()) co_return std::unexpected(AgentError::configuration("no routes matched the input"));
  // The comparison includes order: a plan for positions 0, 2 does not serve a selection of 2, 0.
  if (!plan || plan->selection != selection) {
    auto fresh = std::make_shared<Plan>();
    std::vector<std::string> selected;
    selected.reserve(selection.size());
    for (std::size_t at : selection) selected.push_back(agents_.entry(at).first);
    auto levels = dependencies_.execution_levels(selected);
    if (levels) {
      fresh->levels.reserve(levels->size());
      for (const auto& level : *levels) {
        auto& positions = fresh->levels.emplace_back();
        positions.reserve(level.size());
        for (const auto& name : level) positions.push_back(agents_.position(name));
      }
    } else {
      // Kept in the plan, so the same selection fails again without working out the levels a
      // second time.
      fresh->error = levels.error().to_string();
    }
    // Sized for the whole registry so that it can be indexed by position; agents outside the
    // selection keep an empty list.
    fresh->inputs_from.resize(agents_.size());
    for (std::size_t at : selection) {
      auto it = dependencies_.declared.find(agents_.entry(at).first);
      if (it == dependencies_.declared.end()) continue;
      for (const auto& dependency : it->second) {
        const std::size_t from = agents_.position(dependency);
        // A dependency that was not selected gives no input. If C depends on A and D but only A
        // and C are selected, C lists A alone.
        if (from != npos && chosen[from]) fresh->inputs_from[at].push_back(from);
      }
    }
    for (const auto& level : fresh->levels) {
      bool any = false;
      for (std::size_t at : level) any = any || !fresh->inputs_from[at].empty();
      fresh->level_has_inputs.push_back(any ? 1 : 0);
    }
    fresh->agents.reserve(agents_.size());
    for (const auto& [name, agent] : agents_) fresh->agents.push_back(agent);
    // Copied before plan is reassigned below, because route_agents may refer into the plan being
    // replaced.
    fresh->route_agents = route_agents;
    // The local selection is empty from here on; later steps read the plan's copy.
    fresh->selection = std::move(selection);
    plan = std::move(fresh);
    plan_.put(plan);
  }
  if (plan->error) co_return std::unexpected(AgentError::configuration(*plan->error));

  // Copies the run owns, so an abandoned call leaves nothing dangling.
  auto permits = std::make_shared<core::async::Semaphore>(concurrency_limit_);
  OrchestrationResult result;
  result.agent_results.reserve(plan->selection.size());
  std::vector<std::size_t> answer_at(agents_.size(), npos);  // position -> its entry in the results
  // The answers of the agents it depends on, or the call's input when none has answered.
  auto input_of = [&](std::size_t at) -> std::optional<std::string> {
    std::optional<std::string> joined;
    for (std::size_t from : plan->inputs_from[at]) {
      if (answer_at[from] == npos) continue;
      if (joined) {
        *joined += "\n\n";
      } else {
        // Makes the value present even if the answer is empty, so an agent whose dependency
        // answered with nothing gets an empty input, not the call's. Answers "x" and "y" arrive as
        // x, a blank line, then y.
        joined.emplace();
      }
      *joined += result.agent_results.entry(answer_at[from]).second.response;
    }
    return joined;
  };
  auto record = [&](std::size_t at, AgentResult answer) {
    // The size before the insert is the index the new entry gets.
    answer_at[at] = result.agent_results.size();
    result.agent_results.insert(agents_.entry(at).first, std::move(answer));
  };
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t l = 0; l < plan->levels.size(); ++l) {
    const auto& level = plan->levels[l];
    // A lone agent is awaited directly and takes no permit, as nothing else of this call runs
    // beside it.
    if (level.size() == 1) {
      auto own = input_of(level.front());
      auto running = run_agent(plan->agents[level.front()], own ? std::move(*own) : input);
      auto outcome = co_await std::move(running);
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      record(level.front(), std::move(*outcome));
      continue;
    }
    internal::FanOutJob job;
    job.count = level.size();
    // Captures the plan by value, since the fan-out needs the returned reference to stay valid
    // even for workers that outlive this call.
    job.agent_at = [plan, l](std::size_t i) -> const std::shared_ptr<BaseAgent>& {
      return plan->agents[plan->levels[l][i]];
    };
    std::vector<std::optional<std::string>> own;
    bool any_own = false;
    if (plan->level_has_inputs[l]) {
      own.reserve(level.size());
      for (std::size_t at : level) {
        own.push_back(input_of(at));
        any_own = any_own || own.back().has_value();
      }
    }
    // The fan-out takes either one text for everybody or one per agent, so a single agent with its
    // own input means copying the call's input for the others.
    if (any_own) {
      job.inputs.reserve(level.size());
      for (auto& text : own) job.inputs.push_back(text ? std::move(*text) : input);
    } else {
      job.input = input;
    }
    job.permits = permits;
    // An agent runs only while it holds one of the call's permits.
    internal::AgentFanOut tasks(executor, std::move(job));
    while (tasks.pending() > 0) {
      // Collects what has already finished without a coroutine; only next() starts workers.
      auto done = tasks.try_next();
      if (!done) {
        auto next = tasks.next();
        done = co_await std::move(next);
      }
      // Agents are still pending here, so an empty answer means the wait was cut short.
      if (!done) co_return std::unexpected(AgentError::configuration("orchestration cancelled"));
      auto& finished = tasks.finished(*done);
      if (!finished.outcome) {
        co_return std::unexpected(AgentError::configuration(fmt::format("agent task panicked: {}", finished.failure)));
      }
      if (!*finished.outcome) co_return std::unexpected(std::move(finished.outcome->error()));
      // Within a level, answers are recorded as agents finish, so their order in the results can
      // differ from route order.
      record(level[*done], std::move(**finished.outcome));
    }
  }

  if (aggregator_) {
    result.final_output = aggregator_(result.agent_results);
  } else {
    result.final_output = join_answer_blocks(result.agent_results);
  }
  for (const auto& [name, agent_result] : result.agent_results) {
    result.total_tokens = saturating_add(result.total_tokens, agent_result.total_tokens);
  }
  // Counts the agents that answered, one each, whatever work each did inside, and is clamped to
  // fit 32 bits.
  result.total_iterations = static_cast<std::uint32_t>(std::min<std::size_t>(result.agent_results.size(), UINT32_MAX));
  co_return result;
}

}  // namespace rudivir::morvel_agents
