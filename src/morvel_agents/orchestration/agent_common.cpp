/*
 * Helpers the composing agents build on: starting an agent with or without a run context, asking
 * the outbound gate, joining answers, replacing text and doing arithmetic that clamps instead of
 * wrapping. The functions keep no state between calls.
 */
#include "morvel_agents/orchestration/agent_common.h"

#include <limits>

namespace rudivir::morvel_agents {

BaseAgent::Result run_agent(std::shared_ptr<BaseAgent> agent, std::string input, RunContext context) {
  // The cast finds out at run time whether the agent takes a context. The raw pointer is borrowed
  // from `agent`, which is a by-value parameter and so lives in the coroutine frame until the run
  // ends. `agent` must not be null, as the plain path dereferences it.
  if (auto* contextual = dynamic_cast<ContextualAgent*>(agent.get())) {
    auto running = contextual->run_in(std::move(input), context);
    co_return co_await std::move(running);
  }
  auto running = agent->run(std::move(input));
  co_return co_await std::move(running);
}

BaseAgent::Result run_agent_with_handle(std::shared_ptr<BaseAgent> agent, std::string input,
                                        std::shared_ptr<const void> handle) {
  auto running = agent->run_with_handle(std::move(input), std::move(handle));
  co_return co_await std::move(running);
}

std::optional<AgentError> llm_call_gate(const std::shared_ptr<const morvel::OutboundEffectInterceptor>& interceptor,
                                        std::string_view target) {
  // No interceptor means no governance, so the call may proceed.
  if (!interceptor) return std::nullopt;
  morvel::OutboundEffect effect;
  effect.kind = morvel::OutboundEffectKind::LlmCall;
  // The caller's target travels in the model field; the ensemble agents pass their own name here.
  effect.model = std::string(target);
  auto gate = morvel::check_outbound_effect(interceptor, effect);
  if (gate.allowed()) return std::nullopt;
  return gate.error.value_or(AgentError::other("outbound effect refused"));
}

namespace {

template <typename Answers>
std::string join_blocks(const Answers& answers, auto response_of) {
  if (answers.size() == 1) return std::string(response_of(*answers.begin()));
  std::size_t size = 0;
  // The size is an estimate used for one reservation; if it falls short, the string simply grows.
  for (const auto& answer : answers) size += answer.first.size() + response_of(answer).size() + 10;
  std::string out;
  out.reserve(size);
  for (const auto& answer : answers) {
    // Each block begins with a marker, so `out` is empty before the first block only, even if
    // names or responses are empty.
    if (!out.empty()) out += "\n\n";
    out += "--- ";
    out += answer.first;
    out += " ---\n";
    out += response_of(answer);
  }
  return out;
}

}  // namespace

std::string join_answer_blocks(const std::vector<std::pair<std::string, std::string>>& answers) {
  // The explicit reference return type avoids copying the response on each call.
  return join_blocks(answers, [](const auto& answer) -> const std::string& { return answer.second; });
}

std::string join_answer_blocks(const OrderedMap<AgentResult>& results) {
  return join_blocks(results, [](const auto& entry) -> const std::string& { return entry.second.response; });
}

// Replacing "{x}" by "1" in "a{x}b{x}" finds matches at 1 and 5 and gives "a1b1". The search
// resumes behind each match in the source text, so `value` is never scanned. An empty needle would
// match at the same place forever.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(needle, from)) != std::string_view::npos; from = at + needle.size()) {
    out.append(text, from, at - from);
    out.append(value);
  }
  out.append(text, from, std::string_view::npos);
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand: maximum + 1 gives
  // 0, which is less than a.
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint32_t saturating_add32(std::uint32_t a, std::uint64_t b) noexcept {
  // Adding in 64 bits first keeps the excess visible: 5 + 4294967296 is 4294967301, above the
  // 32-bit maximum, and is clamped.
  const std::uint64_t sum = saturating_add(a, b);
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

core::Uuid fresh_session_id() {
  auto id = core::Uuid::new_v4();
  return id ? *id : core::Uuid{};
}

std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) noexcept {
  // Zero and negative durations give 0, as a negative count would turn huge in the unsigned cast.
  // The division truncates: 1,999,999 ns is 1 ms.
  return elapsed.count() <= 0 ? 0 : static_cast<std::uint64_t>(elapsed.count()) / 1'000'000;
}

}  // namespace rudivir::morvel_agents
