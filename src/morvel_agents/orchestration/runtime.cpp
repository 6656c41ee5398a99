/*
 * Runs one input through the registered agents under the configured strategy and returns one
 * combined result or one error. A run first takes a snapshot of settings and registry, and the
 * strategy coroutine works from that snapshot alone, so later changes to the runtime do not reach
 * it. The sequential, hierarchical and pipeline strategies call agents one at a time and book
 * successes in a tally that also enforces the limits; the parallel strategy checks the limits up
 * front and gathers from a fan-out. The optional deadline wraps the whole strategy, whichever was
 * chosen.
 */
#include "morvel_agents/orchestration/runtime.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>

#include "core/log.h"
#include "morvel_agents/orchestration/internal/fan_out.h"
#include "morvel_executor_core/deadline.h"

namespace rudivir::morvel_agents {

namespace asio = boost::asio;
using core::LogLevel;

// The cases follow the order of the alternatives in OrchestrationStrategy, as does the switch in
// run_strategy; reordering the variant means changing both.
std::string_view strategy_name(const OrchestrationStrategy& strategy) noexcept {
  switch (strategy.index()) {
    case 0: return "sequential";
    case 1: return "parallel";
    case 2: return "hierarchical";
    default: return "pipeline";
  }
}

std::shared_ptr<BaseAgent> OrchestrationRuntime::add_agent(std::string name, std::shared_ptr<BaseAgent> agent) {
  // Copy on write: a count above one means a run's plan still holds the registry, and that run may
  // be suspended in the middle of iterating it. The clone copies names and handles, not the agents
  // themselves.
  if (agents_.use_count() > 1) agents_ = std::make_shared<AgentRegistry>(*agents_);
  auto replaced = agents_->insert(std::move(name), std::move(agent));
  return replaced ? std::move(*replaced) : nullptr;
}

namespace {

// Everything one run reads, owned by the run, so an abandoned run touches nothing else.
struct RunPlan {
  OrchestrationConfig config;
  OrchestrationStrategy strategy;
  std::shared_ptr<const AgentRegistry> agents;
  std::shared_ptr<const SharedContext> shared_context;
};

// The successes of one run and the limits they count against.
struct Tally {
  // Refers into the run's plan, which stays alive because the strategy coroutine holds it as a
  // parameter.
  const OrchestrationConfig& config;
  OrchestrationResult result;
  std::uint32_t calls = 0;
  std::uint32_t iterations = 0;

  // Asked before a call, so the iteration total can pass its limit through the last call admitted.
  // With a limit of 50, a total of 49 still admits an agent; if it uses 10 the total is 59 and the
  // next call is refused. A limit of 0 refuses the first call. Both limits give the same error
  // kind, with the number of the one that was hit.
  std::optional<AgentError> check_limits() const {
    if (calls >= config.max_agent_calls) return AgentError{AgentError::Kind::MaxIterations, {}, {}, config.max_agent_calls};
    if (iterations >= config.max_total_iterations) {
      return AgentError{AgentError::Kind::MaxIterations, {}, {}, config.max_total_iterations};
    }
    return std::nullopt;
  }
  // An agent booked twice, as a pipeline may do, keeps only its latest result, while calls,
  // iterations and tokens add up over both runs. The counts are read before the result is moved
  // into the map.
  void book(const std::string& name, AgentResult agent_result) {
    calls = saturating_add32(calls, 1);
    iterations = saturating_add32(iterations, agent_result.iterations);
    result.total_tokens = saturating_add(result.total_tokens, agent_result.total_tokens);
    result.agent_results.insert(name, std::move(agent_result));
  }
  // Moves the result out, so it must be the last use of the tally. The reported total_iterations
  // is the number of booked calls; the sum of the agents' own iterations serves only the limit
  // check.
  OrchestrationResult finish(std::string final_output) {
    result.final_output = std::move(final_output);
    result.total_iterations = calls;
    return std::move(result);
  }
};

AgentError config_error(std::string text) { return AgentError::configuration(std::move(text)); }

// Used by the sequential and hierarchical strategies; the pipeline calls run_agent directly and so
// passes no shared context.
BaseAgent::Result invoke(const RunPlan& plan, const std::shared_ptr<BaseAgent>& agent, std::string input) {
  if (plan.shared_context) return run_agent_with_handle(agent, std::move(input), plan.shared_context);
  return run_agent(agent, std::move(input));
}

// Each agent receives the answer of the one before it, in registration order. A failure or a
// reached limit ends the run with an error whatever fail_fast says, since the next agent would
// have no input.
asio::awaitable<OrchestrationOutcome> run_sequential(std::shared_ptr<const RunPlan> plan, std::string input) {
  Tally tally{plan->config};
  std::string current = std::move(input);
  for (const auto& [name, agent] : *plan->agents) {
    if (auto limit = tally.check_limits()) co_return std::unexpected(std::move(*limit));
    auto running = invoke(*plan, agent, current);
    auto outcome = co_await std::move(running);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    // Copied before the next line moves the whole result into the tally.
    current = outcome->response;
    tally.book(name, std::move(*outcome));
  }
  co_return tally.finish(std::move(current));
}

// The parallel strategy calls run itself: the agents start from a fresh run context.
asio::awaitable<OrchestrationOutcome> run_parallel(std::shared_ptr<const RunPlan> plan, std::string input) {
  const auto& config = plan->config;
  const std::size_t count = plan->agents->size();
  // Both limits are judged on the number of agents before one starts, so a count equal to the
  // limit passes: 50 agents fit a limit of 50 iterations, 51 do not. Iterations the agents really
  // use are not summed here.
  if (count > config.max_agent_calls) co_return std::unexpected(AgentError{AgentError::Kind::MaxIterations, {}, {}, config.max_agent_calls});
  if (count > config.max_total_iterations) {
    co_return std::unexpected(AgentError{AgentError::Kind::MaxIterations, {}, {}, config.max_total_iterations});
  }
  auto executor = co_await asio::this_coro::executor;
  internal::FanOutJob job;
  job.count = count;
  // The lambda holds its own share of the registry, so the references it returns stay valid for as
  // long as the job keeps it.
  job.agent_at = [agents = plan->agents](std::size_t i) -> const std::shared_ptr<BaseAgent>& {
    return agents->entry(i).second;
  };
  job.input = std::move(input);
  internal::AgentFanOut tasks(std::move(executor), std::move(job));

  OrchestrationResult result;
  result.agent_results.reserve(count);
  std::optional<AgentError> first_error;
  while (tasks.pending() > 0) {
    // Takes an already finished task without suspending, and waits only when there is none. Still
    // having nothing after the wait is treated as cancellation.
    auto done = tasks.try_next();
    if (!done) {
      auto next = tasks.next();
      done = co_await std::move(next);
    }
    if (!done) co_return std::unexpected(config_error("orchestration cancelled"));
    auto& finished = tasks.finished(*done);
    // A task without an outcome ends the run even with fail_fast off; that setting covers only
    // errors the agents return.
    if (!finished.outcome) co_return std::unexpected(config_error(fmt::format("agent task panicked: {}", finished.failure)));
    auto& outcome = *finished.outcome;
    if (!outcome) {
      if (config.fail_fast) co_return std::unexpected(std::move(outcome.error()));
      // Only the first error is kept, and it is reported only if no agent succeeds; one success is
      // enough for the run to succeed.
      if (!first_error) first_error = std::move(outcome.error());
      continue;
    }
    result.total_tokens = saturating_add(result.total_tokens, outcome->total_tokens);
    result.agent_results.insert(plan->agents->entry(*done).first, std::move(*outcome));
  }
  if (result.agent_results.empty()) {
    if (first_error) co_return std::unexpected(std::move(*first_error));
    co_return std::unexpected(config_error("all agents failed in parallel execution"));
  }
  result.final_output = join_answer_blocks(result.agent_results);
  // Counts the agents started, failed ones included: three agents with one failure give 3, where
  // the tally of the other strategies would count 2.
  result.total_iterations = static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
  co_return result;
}

// The coordinator runs first on the input, then every other agent gets the coordinator's answer,
// not one another's. That answer is also the final output; the sub-agents' answers appear only in
// agent_results.
asio::awaitable<OrchestrationOutcome> run_hierarchical(std::shared_ptr<const RunPlan> plan, std::string input) {
  const auto& coordinator_name = std::get<strategy::Hierarchical>(plan->strategy).coordinator;
  const auto* coordinator = plan->agents->find(coordinator_name);
  if (!coordinator) {
    co_return std::unexpected(
        config_error(fmt::format("coordinator agent '{}' not found in registered agents", coordinator_name)));
  }
  Tally tally{plan->config};
  if (auto limit = tally.check_limits()) co_return std::unexpected(std::move(*limit));
  auto leading = invoke(*plan, *coordinator, std::move(input));
  auto led = co_await std::move(leading);
  if (!led) co_return std::unexpected(std::move(led.error()));
  std::string answer = led->response;
  tally.book(coordinator_name, std::move(*led));
  for (const auto& [name, agent] : *plan->agents) {
    if (name == coordinator_name) continue;
    if (auto limit = tally.check_limits()) co_return std::unexpected(std::move(*limit));
    auto running = invoke(*plan, agent, answer);
    auto outcome = co_await std::move(running);
    if (!outcome) {
      if (plan->config.fail_fast) co_return std::unexpected(std::move(outcome.error()));
      RUDIVIR_LOG(LogLevel::Warn, kStrategiesTarget, "sub-agent failed in hierarchical orchestration", {"agent", name},
                  {"error", outcome.error().message()});
      // A tolerated failure is not booked, so it uses up neither limit.
      continue;
    }
    tally.book(name, std::move(*outcome));
  }
  co_return tally.finish(std::move(answer));
}

// Fills the placeholders of the agents that have answered, in the order they first answered.
std::string fill_template(std::string text, const OrderedMap<std::string>& outputs) {
  for (const auto& [name, output] : outputs) text = replace_all(text, "{{" + name + ".response}}", output);
  return text;
}

// Steps run in the order listed and may name the same agent more than once. A failing step ends
// the run whatever fail_fast says.
asio::awaitable<OrchestrationOutcome> run_pipeline(std::shared_ptr<const RunPlan> plan, std::string input) {
  Tally tally{plan->config};
  OrderedMap<std::string> outputs;
  for (const auto& step : std::get<strategy::Pipeline>(plan->strategy).steps) {
    if (auto limit = tally.check_limits()) co_return std::unexpected(std::move(*limit));
    const auto* agent = plan->agents->find(step.agent);
    if (!agent) co_return std::unexpected(config_error(fmt::format("pipeline step references unknown agent '{}'", step.agent)));
    std::string step_text;
    if (std::holds_alternative<step_input::RunInput>(step.input)) {
      step_text = input;
    } else if (const auto* from = std::get_if<step_input::FromAgent>(&step.input)) {
      // Only outputs of earlier steps are present, so a step that refers to itself or to a later
      // agent fails here, unless that agent has already run in an earlier step.
      const std::string* output = outputs.find(from->agent);
      if (!output) {
        co_return std::unexpected(config_error(fmt::format(
            "pipeline step references output from agent '{}' which has not run yet or does not exist", from->agent)));
      }
      step_text = *output;
    } else {
      step_text = fill_template(std::get<step_input::Template>(step.input).text, outputs);
    }
    auto running = run_agent(*agent, std::move(step_text));
    auto outcome = co_await std::move(running);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    outputs.insert(step.agent, outcome->response);
    tally.book(step.agent, std::move(*outcome));
  }
  // A pipeline without steps succeeds with an empty final output.
  std::string final_output = tally.result.agent_results.empty() ? std::string() : tally.result.agent_results.back().second.response;
  co_return tally.finish(std::move(final_output));
}

// Not a coroutine itself: it moves the plan into the chosen strategy's frame and returns that
// awaitable, which starts only when awaited. The std::get calls in those strategies rely on this
// index check.
asio::awaitable<OrchestrationOutcome> run_strategy(std::shared_ptr<const RunPlan> plan, std::string input) {
  switch (plan->strategy.index()) {
    case 0: return run_sequential(std::move(plan), std::move(input));
    case 1: return run_parallel(std::move(plan), std::move(input));
    case 2: return run_hierarchical(std::move(plan), std::move(input));
    default: return run_pipeline(std::move(plan), std::move(input));
  }
}

}  // namespace

asio::awaitable<OrchestrationOutcome> OrchestrationRuntime::run(std::string input) const {
  if (agents_->empty()) co_return std::unexpected(config_error("no agents registered in orchestration runtime"));
  const auto start = std::chrono::steady_clock::now();
  // Taking a share of the registry raises its use count, which is what makes add_agent clone it
  // during the run.
  auto plan = std::make_shared<const RunPlan>(RunPlan{config_, strategy_, agents_, shared_context_});
  auto work = run_strategy(std::move(plan), std::move(input));
  OrchestrationOutcome outcome;
  if (config_.timeout_secs) {
    // Beyond a century the limit cannot matter, and the time point must not overflow.
    const auto seconds = std::chrono::seconds(std::min<std::uint64_t>(*config_.timeout_secs, 3'155'760'000ULL));
    auto bounded = morvel_executor_core::internal::within_deadline(std::move(work), start + seconds);
    auto finished = co_await std::move(bounded);
    // An empty result means the deadline passed first. The message quotes the configured seconds,
    // not the capped value.
    if (!finished) {
      co_return std::unexpected(config_error(fmt::format("orchestration timed out after {}s", *config_.timeout_secs)));
    }
    outcome = std::move(*finished);
  } else {
    outcome = co_await std::move(work);
  }
  // Measured from the same start as the deadline; an error carries no duration.
  if (outcome) outcome->duration_ms = whole_millis(std::chrono::steady_clock::now() - start);
  co_return outcome;
}

}  // namespace rudivir::morvel_agents
