// Small pieces every composing agent shares: the governance gate of an agent's own run,
// running an agent through a shared handle, the run context that carries the delegation
// depth from a supervisor into the agents it reaches on the same task, and the combined
// text of several answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/uuid.h"
#include "morvel/base_agent.h"
#include "morvel/llm/error.h"
#include "morvel/outbound_effect.h"
#include "morvel_agents/orchestration/ordered_map.h"

namespace rudivir::morvel_agents {

using morvel::AgentError;
using morvel::AgentResult;
using morvel::BaseAgent;
using AgentOutcome = std::expected<AgentResult, AgentError>;

// What travels with one run along the task that runs it. Public runs start from the
// default; work spawned onto other tasks starts from the default again.
struct RunContext {
  std::uint32_t delegation_depth = 0;
};

// Agents that pass the run context on (workers, supervisors).
class ContextualAgent {
 public:
  virtual ~ContextualAgent() = default;
  virtual BaseAgent::Result run_in(std::string input, RunContext context) = 0;
};

// Runs `agent` on `input`, keeping the handle alive for the whole run; a contextual
// agent is given `context`, any other agent its plain run.
BaseAgent::Result run_agent(std::shared_ptr<BaseAgent> agent, std::string input, RunContext context = {});
// The same through run_with_handle, forwarding `handle`.
BaseAgent::Result run_agent_with_handle(std::shared_ptr<BaseAgent> agent, std::string input,
                                        std::shared_ptr<const void> handle);

// The llm_call gate aimed at `target`: nothing when the effect may proceed, else the
// refusal or the interceptor's own error.
std::optional<AgentError> llm_call_gate(const std::shared_ptr<const morvel::OutboundEffectInterceptor>& interceptor,
                                        std::string_view target);

// "--- name ---\nresponse" blocks joined by a blank line; a single answer alone.
std::string join_answer_blocks(const std::vector<std::pair<std::string, std::string>>& answers);
// The same over each result's response.
std::string join_answer_blocks(const OrderedMap<AgentResult>& results);

// `text` with every occurrence of `needle` (not empty) replaced by `value`, left to right.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view value);

// a + b, stopping at the type's maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept;
std::uint32_t saturating_add32(std::uint32_t a, std::uint64_t b) noexcept;

// A random version 4 id; the nil id when the generator is unavailable.
core::Uuid fresh_session_id();

// Whole milliseconds of a monotonic duration.
std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) noexcept;

}  // namespace rudivir::morvel_agents
