// Running one agent with the safeguards a bare call lacks: a governance check before each
// attempt, retries with fixed or exponential back-off filtered by error text, per-attempt
// and overall time limits, observer callbacks, and metrics and a span per call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvel/llm_metrics.h"
#include "morvel/tracing.h"
#include "morvel_agents/orchestration/agent_common.h"

namespace rudivir::morvel_agents {

inline constexpr std::string_view kExecutorTarget = "morvel_agents::orchestration::executor";

// The metrics and traces shared by the executors of one process or application.
struct ObservabilityManager {
  morvel::MetricsCollector metrics;
  morvel::TracingManager tracing;
};

namespace backoff {
struct Fixed {};
struct Exponential {
  std::chrono::milliseconds max_delay{5000};
};
}  // namespace backoff
using Backoff = std::variant<backoff::Fixed, backoff::Exponential>;

struct ExecutorRetryPolicy {
  std::vector<std::string> retryable_errors;  // substrings; empty retries everything
  std::chrono::milliseconds base_delay{100};
  Backoff backoff = backoff::Fixed{};
  std::uint32_t max_retries = 0;

  bool is_retryable(const AgentError& error) const;
  // Retry n (from 1): the base delay, or base x 2^(n-1) capped at max_delay.
  std::chrono::milliseconds delay_for(std::uint32_t retry) const noexcept;
};

// Called synchronously on the executor's task; must be safe from any thread.
using ExecutorCallback = std::function<void(const std::string& agent, const std::string& text)>;

struct AgentExecutor {
  ExecutorRetryPolicy retry_policy;
  std::optional<std::chrono::milliseconds> agent_timeout;
  std::optional<std::chrono::milliseconds> global_timeout;
  ExecutorCallback on_start;
  ExecutorCallback on_complete;
  ExecutorCallback on_error;
  ExecutorCallback on_retry;
  std::shared_ptr<ObservabilityManager> observability;
  std::shared_ptr<const morvel::OutboundEffectInterceptor> governance;

  // Runs on a strand of a pool.
  BaseAgent::Result execute_single(std::shared_ptr<BaseAgent> agent, std::string input) const;
};

}  // namespace rudivir::morvel_agents
