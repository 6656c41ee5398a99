/*
 * Runs one agent under the executor's retry policy and reports the call through callbacks, metrics
 * and a span. A governance gate comes first; then each pass of the loop checks the overall limit,
 * waits out the back-off if it is a retry, passes the gate again and runs the agent, with a
 * deadline if one is set. Whatever ends the loop leaves its result in one place, so completion and
 * error reporting happen once, after the last attempt.
 */
#include "morvel_agents/orchestration/executor.h"

#include <limits>

#include "core/async/sleep.h"
#include "core/log.h"
#include "morvel_executor_core/deadline.h"

namespace rudivir::morvel_agents {

namespace asio = boost::asio;
using core::LogLevel;
using std::chrono::milliseconds;

// Matches plain, case-sensitive substrings of the error's message, so rewording an error can
// change whether it is retried.
bool ExecutorRetryPolicy::is_retryable(const AgentError& error) const {
  if (retryable_errors.empty()) return true;
  const std::string text = error.message();
  for (const auto& needle : retryable_errors) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// With a base of 100 ms and a cap of 5000 ms, retry 1 waits 100, retry 3 waits 400 (factor 4), and
// retry 7 would wait 6400 but gets 5000. Fixed back-off returns the base unchanged and ignores the
// retry number.
milliseconds ExecutorRetryPolicy::delay_for(std::uint32_t retry) const noexcept {
  const auto* exponential = std::get_if<backoff::Exponential>(&backoff);
  if (!exponential) return base_delay;
  const std::uint32_t shift = retry == 0 ? 0 : retry - 1;
  // Shifting a 64-bit value by 64 or more is undefined, so large retry numbers take a constant
  // factor instead.
  const std::uint64_t factor = shift >= 32 ? std::numeric_limits<std::uint32_t>::max() : std::min<std::uint64_t>(1ULL << shift, std::numeric_limits<std::uint32_t>::max());
  const auto base = base_delay.count() < 0 ? 0 : static_cast<std::uint64_t>(base_delay.count());
  const auto cap = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
  // Dividing first detects an overflow before the multiplication could wrap round to a short
  // delay; the zero test keeps the division valid.
  const std::uint64_t product = base != 0 && factor > cap / base ? cap : base * factor;
  return std::min(milliseconds(static_cast<milliseconds::rep>(std::min(product, cap))), exponential->max_delay);
}

namespace {

void call(const ExecutorCallback& callback, const std::string& agent, const std::string& text) {
  if (callback) callback(agent, text);
}

std::uint64_t millis_of(milliseconds d) noexcept { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

}  // namespace

BaseAgent::Result AgentExecutor::execute_single(std::shared_ptr<BaseAgent> agent, std::string input) const {
  const std::string name = agent->name();
  // A refusal here returns before the span and on_start, so no callback or metric sees the call.
  if (auto refused = llm_call_gate(governance, name)) co_return std::unexpected(std::move(*refused));
  const auto start = std::chrono::steady_clock::now();
  std::optional<morvel::SpanContext> span;
  if (observability) {
    span = observability->tracing.start_span("execute_single:" + name);
    observability->tracing.add_span_attribute(*span, "agent.name", name);
  }
  call(on_start, name, input);

  std::optional<AgentOutcome> outcome;
  std::optional<AgentError> latest;
  // Attempt 0 is the first run, so max_retries of 2 allows three runs in all.
  for (std::uint32_t attempt = 0; attempt <= retry_policy.max_retries; ++attempt) {
    // Tested only between attempts: a run in progress is bounded by agent_timeout, not by this
    // limit.
    if (global_timeout) {
      const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
      if (elapsed >= *global_timeout) {
        outcome = std::unexpected(AgentError::taod_timeout(millis_of(elapsed), millis_of(*global_timeout)));
        break;
      }
    }
    if (attempt >= 1) {
      const milliseconds delay = retry_policy.delay_for(attempt);
      RUDIVIR_LOG(LogLevel::Debug, kExecutorTarget, "retrying agent execution", {"agent", name}, {"attempt", attempt},
                  {"delay_ms", millis_of(delay)});
      call(on_retry, name, std::to_string(attempt));
      auto sleeping = core::async::sleep_for(delay);
      co_await std::move(sleeping);
      // Asked again because the answer may have changed during the wait; unlike the first refusal,
      // this one reaches on_error and the error metric.
      if (auto refused = llm_call_gate(governance, name)) {
        outcome = std::unexpected(std::move(*refused));
        break;
      }
    }
    AgentOutcome attempt_outcome;
    if (agent_timeout) {
      auto running = run_agent(agent, input);
      auto bounded = morvel_executor_core::internal::within_deadline(std::move(running),
                                                                     std::chrono::steady_clock::now() + *agent_timeout);
      auto finished = co_await std::move(bounded);
      // An empty result means the deadline passed. The timeout then counts as this attempt's
      // error, so the retry filter applies to it too.
      attempt_outcome = finished ? std::move(*finished)
                                 : AgentOutcome(std::unexpected(
                                       AgentError::taod_timeout(millis_of(*agent_timeout), millis_of(*agent_timeout))));
    } else {
      auto running = run_agent(agent, input);
      attempt_outcome = co_await std::move(running);
    }
    if (attempt_outcome) {
      outcome = std::move(attempt_outcome);
      break;
    }
    if (attempt < retry_policy.max_retries && retry_policy.is_retryable(attempt_outcome.error())) {
      RUDIVIR_LOG(LogLevel::Warn, kExecutorTarget, "agent failed, will retry", {"agent", name}, {"attempt", attempt},
                  {"max_retries", retry_policy.max_retries}, {"error", attempt_outcome.error().message()});
      latest = std::move(attempt_outcome.error());
      continue;
    }
    outcome = std::move(attempt_outcome);
    break;
  }
  if (!outcome) {
    outcome = std::unexpected(latest ? std::move(*latest) : AgentError::configuration("retry loop exited without result"));
  }

  if (*outcome) {
    call(on_complete, name, (*outcome)->response);
    if (observability) {
      observability->metrics.record_latency(name, std::chrono::steady_clock::now() - start);
      observability->metrics.record_tokens(name, (*outcome)->prompt_tokens, (*outcome)->completion_tokens);
    }
  } else {
    call(on_error, name, outcome->error().message());
    if (observability) observability->metrics.record_error(name, "agent_error");
  }
  if (observability && span) observability->tracing.end_span(*span);
  co_return std::move(*outcome);
}

}  // namespace rudivir::morvel_agents
