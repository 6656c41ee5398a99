/*
 * Takes an agent through prompt steps, feeding what each answer yields into later prompts. For
 * each step the context fills the template, the agent answers, the answer is parsed into fields,
 * and those fields return to the context under the step's name. Required fields are checked before
 * the step's own validation, and the first failure ends the run with an error. The running
 * coroutine reads the orchestrator's members, so the orchestrator must outlive it and must not
 * gain steps meanwhile.
 */
#include "morvel_agents/dx/journey.h"

#include <fmt/format.h>

#include "core/debug_text.h"
#include "utf8/utf8.h"

namespace rudivir::morvel_agents {

std::map<std::string, std::string> parse_response_fields(std::string_view answer) {
  std::map<std::string, std::string> fields;
  std::size_t from = 0;
  while (from <= answer.size()) {
    std::size_t end = answer.find('\n', from);
    std::string_view line = answer.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim_white_space(line);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view key = utf8::trim_white_space(line.substr(0, colon));
      const std::string_view value = utf8::trim_white_space(line.substr(colon + 1));
      if (!key.empty() && !value.empty()) fields[std::string(key)] = std::string(value);
    }
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return fields;
}

namespace {

std::string fill_prompt(std::string text, const JourneyContext& context) {
  // Replacements build on each other: with a = "{b}" and then b = "x", the prompt "{a}" becomes
  // "{b}" and then "x". A placeholder with no matching key stays in the text.
  for (const auto& [key, value] : context) text = replace_all(text, "{" + key + "}", value);
  return text;
}

void call(const JourneyHook& hook, const std::string& step, const JourneyContext& context) {
  if (hook) hook(step, context);
}

}  // namespace

boost::asio::awaitable<std::expected<JourneyResult, AgentError>> JourneyOrchestrator::run(
    std::shared_ptr<BaseAgent> agent, JourneyContext initial_context, std::optional<std::size_t> resume_from_step) const {
  // Asked once per run and before the steps are looked at, so a refused run calls no hook and no
  // agent.
  if (auto refused = llm_call_gate(interceptor_, name_)) co_return std::unexpected(std::move(*refused));
  if (steps_.empty()) {
    co_return std::unexpected(AgentError::configuration("journey has no steps: add at least one step before running"));
  }
  // Steps before this index are not run, so initial_context must already hold any of their fields
  // that later prompts use. Resuming at 2 of 5 steps yields three completed steps.
  const std::size_t first = resume_from_step.value_or(0);
  if (first >= steps_.size()) {
    co_return std::unexpected(AgentError::configuration(fmt::format(
        "resume_from_step {} is out of range: journey has {} steps (0-indexed)", first, steps_.size())));
  }
  JourneyResult result;
  result.context = std::move(initial_context);
  for (std::size_t i = first; i < steps_.size(); ++i) {
    const JourneyStep& step = steps_[i];
    call(step.before, step.name, result.context);
    auto running = run_agent(agent, fill_prompt(step.prompt_template, result.context));
    auto answer = co_await std::move(running);
    if (!answer) {
      call(step.on_error, step.name, result.context);
      co_return std::unexpected(std::move(answer.error()));
    }
    auto fields = parse_response_fields(answer->response);
    for (const auto& required : step.required_fields) {
      if (fields.contains(required)) continue;
      // The context seen by on_error here does not yet hold this step's fields; after a failed
      // validation below it does.
      call(step.on_error, step.name, result.context);
      co_return std::unexpected(AgentError::configuration(
          fmt::format("step {} missing required field {} in response: {}", core::debug_str(step.name),
                      core::debug_str(required), core::debug_str(answer->response))));
    }
    for (const auto& [field, value] : fields) result.context.insert(step.name + "." + field, value);
    // Written after the fields, so the full answer wins over a field that is itself called
    // "response".
    result.context.insert(step.name + ".response", answer->response);
    if (step.validate) {
      if (auto failed = step.validate(answer->response)) {
        call(step.on_error, step.name, result.context);
        co_return std::unexpected(
            AgentError::configuration(fmt::format("step {} validation failed: {}", step.name, *failed)));
      }
    }
    call(step.after, step.name, result.context);
    // The fields are moved out last, once the context has its own copies.
    result.steps.push_back({step.name, answer->response, std::move(fields)});
  }
  co_return result;
}

}  // namespace rudivir::morvel_agents
