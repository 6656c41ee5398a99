/*
 * Builds model-backed agents from a configuration or a spec and runs tasks on them. A run first
 * recalls memory, which can stop it, then joins the recalled text to the system prompt and makes
 * either a gated model call with optional schema corrections or a pass through the tool loop;
 * run_task chooses by whether the registry holds tools. One mutex guards the client, interceptor
 * and tool handles and is not held across a suspension. The output schema, hydrator and recall
 * hook are read without it, so they must be set before the agent is shared.
 */
#include "morvel_agents/agent_engine/concrete.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "core/json.h"
#include "core/log.h"

#include "utf8/utf8.h"

namespace rudivir::morvel_agents {

namespace asio = boost::asio;
using core::LogLevel;

std::expected<std::string, MorvelError> resolve_agent_model(const AgentConfig& config) {
  // An empty configured model counts as absent and falls through to the environment variable.
  if (config.model && !config.model->empty()) return *config.model;
  const char* value = config.model_env_var.empty() ? nullptr : std::getenv(config.model_env_var.c_str());
  // The null test must come first, since the UTF-8 check needs a string to read. A value that is
  // not valid UTF-8 is reported with the same text as a variable that is not set.
  if (value == nullptr || !utf8::is_valid(value)) {
    return std::unexpected(MorvelError{
        MorvelError::Kind::Configuration,
        fmt::format("model not configured: set {} in .env or provide config.model", config.model_env_var)});
  }
  return std::string(value);
}

std::expected<std::shared_ptr<ConcreteAgent>, MorvelError> ConcreteAgent::from_config(
    AgentConfig config, std::shared_ptr<const LlmClient> client) {
  // The model is resolved before any other work, so a configuration without one fails before an
  // agent exists. It also has to happen while config is whole, because config is moved into the
  // agent below; the same holds for the read of config.memory.
  auto model = resolve_agent_model(config);
  if (!model) return std::unexpected(model.error());
  std::shared_ptr<morvel::AgentMemory> memory;
  if (config.memory) {
    memory = std::make_shared<morvel::SessionMemory>();
  } else {
    memory = std::make_shared<morvel::NoopMemory>();
  }
  // The constructor is private, which std::make_shared cannot reach, so the object is created with
  // new inside this member.
  auto agent = std::shared_ptr<ConcreteAgent>(new ConcreteAgent(std::move(config), std::move(*model), std::move(client)));
  agent->memory_ = std::move(memory);
  return agent;
}

std::shared_ptr<const LlmClient> ConcreteAgent::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

void ConcreteAgent::set_client(std::shared_ptr<const LlmClient> client) {
  std::lock_guard lock(mutex_);
  // Swapping leaves the old handle in the parameter, which outlives the lock. If it was the last
  // reference, the old client is destroyed after the mutex is released. The other two setters work
  // the same way.
  client_.swap(client);
}

std::shared_ptr<const OutboundEffectInterceptor> ConcreteAgent::interceptor() const {
  std::lock_guard lock(mutex_);
  return interceptor_;
}

void ConcreteAgent::set_interceptor(std::shared_ptr<const OutboundEffectInterceptor> interceptor) {
  std::lock_guard lock(mutex_);
  interceptor_.swap(interceptor);
}

std::shared_ptr<const ToolRegistry> ConcreteAgent::tools() const {
  std::lock_guard lock(mutex_);
  return tools_;
}

void ConcreteAgent::set_tools(std::shared_ptr<const ToolRegistry> tools) {
  std::lock_guard lock(mutex_);
  tools_.swap(tools);
}

void ConcreteAgent::register_tool(std::shared_ptr<const morvel::ToolDef> tool) {
  std::lock_guard lock(mutex_);
  // The registry is copied and the copy published, so a run holding the earlier handle keeps an
  // unchanged tool set. Copying under the lock keeps two concurrent registrations from starting at
  // the same registry and losing one of the tools.
  auto grown = std::make_shared<ToolRegistry>(*tools_);
  grown->insert(std::move(tool));
  tools_ = std::move(grown);
}

void ConcreteAgent::set_output_schema(core::Value schema, morvel::RetryConfig retry) {
  output_schema_ = StructuredOutputSettings{std::move(schema), std::move(retry)};
}

std::shared_ptr<const OutboundEffectInterceptor> ConcreteAgent::effective_interceptor() const {
  std::lock_guard lock(mutex_);
  // Both members are read under one lock, so the answer comes from a single moment. Calling
  // client() or interceptor() here would lock the non-recursive mutex a second time. With neither
  // an own interceptor nor a client the result is null.
  if (interceptor_) return interceptor_;
  return client_ ? client_->governance : nullptr;
}

namespace {

using morvel::ChatRequest;
using morvel::ConversationTurn;
using morvel::MessageRole;

MorvelError config_error(std::string text) { return MorvelError{MorvelError::Kind::Configuration, std::move(text)}; }

// One model call behind the outbound gate; the client is never called when it refuses.
asio::awaitable<std::expected<morvel::LlmResponse, MorvelError>> governed_chat(
    std::shared_ptr<const LlmClient> client, std::shared_ptr<const OutboundEffectInterceptor> interceptor,
    ChatRequest request) {
  morvel::OutboundEffect effect;
  effect.kind = morvel::OutboundEffectKind::LlmCall;
  effect.model = request.model;
  auto gating = morvel::outbound_effect_guard(interceptor, effect);
  auto gate = co_await std::move(gating);
  // A refusal that carries no error of its own still becomes an error, with a general text.
  if (!gate.allowed()) co_return std::unexpected(gate.error.value_or(MorvelError::other("outbound effect refused")));
  // The client is tested after the gate, so an agent that lacks one and is also refused reports
  // the refusal.
  if (!client) co_return std::unexpected(config_error("agent has no LLM client"));
  // The request is a by-value parameter and so lives in the coroutine frame until the call has
  // finished, even when the client keeps a reference to it across suspensions.
  auto calling = client->chat(request);
  auto response = co_await std::move(calling);
  if (!response) co_return std::unexpected(morvel::to_agent_error(response.error()));
  co_return std::move(*response);
}

std::string schema_text(const core::Value& schema) {
  std::string out;
  core::write_json_pretty(out, schema);
  return out;
}

}  // namespace

// The task is taken by reference, so the caller must keep it alive until the await completes; run
// and run_loop do so by owning it as a parameter in their own frames.
asio::awaitable<std::expected<std::optional<std::string>, MorvelError>> ConcreteAgent::recall_memory(
    const std::string& task) const {
  if (!memory_recall_) co_return std::optional<std::string>();
  auto recalling = memory_recall_->recall(task);
  auto recalled = co_await std::move(recalling);
  if (!recalled) {
    // Having no memory policy means there is nothing to recall, and the run goes on without a
    // memory section. Other recall errors stop the run before a model is called.
    if (recalled.error().kind == RecallError::Kind::NoMemoryPolicy) co_return std::optional<std::string>();
    co_return std::unexpected(config_error(
        fmt::format("memory recall refused; holding the run (required-by-default): {}", recalled.error().message())));
  }
  co_return recalled_memory_text(*recalled);
}

ChatRequest ConcreteAgent::stateless_request(const std::string& task, const std::optional<std::string>& recalled) const {
  ChatRequest request;
  request.model = model_;
  request.temperature = config_.temperature;
  request.max_tokens = config_.max_tokens;
  request.system_prompt = morvel_executor_core::join_prompt_sections(config_.system_prompt, recalled);
  request.messages.push_back(ConversationTurn::text(MessageRole::User, task));
  auto registry = tools();
  // With an empty registry the request's tools stay unset.
  if (!registry->empty()) {
    // With a hydrator, the task text drives which tools are activated, and just the active
    // definitions are sent. An empty selection leaves tools unset; it does not fall back to the
    // full registry.
    if (hydrator_) {
      (void)hydrator_->search_and_activate(task, registry->size());
      auto chosen = hydrator_->active_tool_definitions();
      if (!chosen.empty()) request.tools = std::move(chosen);
    } else {
      request.tools = registry->definitions();
    }
  }
  return request;
}

morvel::BaseAgent::Result ConcreteAgent::run(std::string task) {
  // The clock starts before recall, so duration_ms covers recall, the first call and the
  // corrections.
  const auto start = std::chrono::steady_clock::now();
  auto recalling = recall_memory(task);
  auto recalled = co_await std::move(recalling);
  if (!recalled) co_return std::unexpected(std::move(recalled.error()));
  ChatRequest request = stateless_request(task, *recalled);
  RUDIVIR_LOG(LogLevel::Debug, kConcreteTarget, "sending BaseAgent::run request (stateless)", {"model", model_});
  // The handles are taken once, after recall, and reused by the corrections below. A set_client or
  // set_interceptor during the run takes effect from the next run.
  const auto client_handle = client();
  const auto interceptor_handle = effective_interceptor();
  auto calling = governed_chat(client_handle, interceptor_handle, std::move(request));
  auto first = co_await std::move(calling);
  if (!first) co_return std::unexpected(std::move(first.error()));
  std::string response = first->content;
  // Correction retries are model calls of this run too.
  morvel::TokenUsage usage = first->usage;

  if (output_schema_) {
    const auto& settings = *output_schema_;
    const std::string schema = schema_text(settings.schema);
    auto parsed = morvel::parse_structured_output(response, settings.schema);
    if (parsed) {
      RUDIVIR_LOG(LogLevel::Debug, kConcreteTarget, "structured output parsed successfully on first attempt");
    } else {
      RUDIVIR_LOG(LogLevel::Debug, kConcreteTarget,
                  fmt::format("structured output parse failed on first attempt: {}", parsed.error().message()));
    }
    // The first answer is not counted as a retry: with max_retries 2 the attempts are 1 and 2, so
    // at most three model calls are made. With 0 the loop is skipped and a failed first parse goes
    // straight to the failure below.
    for (std::uint32_t attempt = 1; !parsed && attempt <= settings.retry.max_retries; ++attempt) {
      const std::string prompt =
          morvel::build_correction_prompt(settings.retry, morvel::structured_error_lines(parsed.error()), schema);
      RUDIVIR_LOG(LogLevel::Debug, kConcreteTarget, "retrying structured output with correction prompt",
                  {"attempt", attempt}, {"max_retries", settings.retry.max_retries});
      // Each correction is a new one-message request, with its prompt built from the latest parse
      // errors and the schema text, and it passes the same gate as the first call.
      ChatRequest correction;
      correction.model = model_;
      correction.system_prompt = config_.system_prompt;
      correction.messages.push_back(ConversationTurn::text(MessageRole::User, prompt));
      auto correcting = governed_chat(client_handle, interceptor_handle, std::move(correction));
      auto answer = co_await std::move(correcting);
      // A correction call that is refused or fails ends the run with that error, even if retries
      // remain.
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      usage = morvel::add_usage(usage, answer->usage);
      parsed = morvel::parse_structured_output(answer->content, settings.schema);
      if (parsed) {
        RUDIVIR_LOG(LogLevel::Debug, kConcreteTarget, "structured output parsed successfully on retry", {"attempt", attempt});
      } else {
        RUDIVIR_LOG(LogLevel::Debug, kConcreteTarget,
                    fmt::format("structured output retry failed: {}", parsed.error().message()), {"attempt", attempt});
      }
    }
    if (!parsed) co_return std::unexpected(morvel::structured_output_failure(settings.retry, parsed.error()));
    // The caller gets the parsed value written back as JSON, not the model's raw text.
    response = core::to_json(*parsed);
  }

  morvel::AgentResult result;
  result.response = std::move(response);
  auto id = core::Uuid::new_v4();
  if (!id) co_return std::unexpected(MorvelError::other(fmt::format("session id unavailable: {}", id.error())));
  result.session_id = *id;
  result.total_tokens = usage.total_tokens;
  result.prompt_tokens = usage.prompt_tokens;
  result.completion_tokens = usage.completion_tokens;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  result.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // Corrections add to the token counts but not to this number, which stays 1.
  result.iterations = 1;
  co_return result;
}

asio::awaitable<std::expected<AgentRun, MorvelError>> ConcreteAgent::run_loop(std::string task) {
  const auto start = std::chrono::steady_clock::now();
  auto recalling = recall_memory(task);
  auto recalled = co_await std::move(recalling);
  if (!recalled) co_return std::unexpected(std::move(recalled.error()));
  morvel_executor_core::TaodRunner runner;
  runner.config.model = model_;
  runner.config.temperature = config_.temperature;
  runner.config.max_tokens = config_.max_tokens;
  runner.config.system_prompt = morvel_executor_core::join_prompt_sections(config_.system_prompt, *recalled);
  runner.config.max_iterations = config_.max_iterations;
  runner.config.timeout = std::chrono::seconds(120);
  // The configuration is checked before the loop starts, so an invalid one costs no model call.
  if (auto valid = morvel_executor_core::validate_taod_config(runner.config); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  // The loop gets a memory object created for this run, not the agent's memory_, so nothing is
  // carried from one run to the next through it.
  if (config_.memory) {
    runner.memory = std::make_shared<morvel::SessionMemory>();
  } else {
    runner.memory = std::make_shared<morvel::NoopMemory>();
  }
  runner.client = client();
  runner.tools = tools();
  runner.hydrator = hydrator_;
  runner.interceptor = interceptor();
  auto looping = morvel_executor_core::taod_run_report(runner, std::move(task));
  auto reported = co_await std::move(looping);
  if (!reported) co_return std::unexpected(std::move(reported.error()));
  // The run's counts are those of all its model calls, not the last call's the loop keeps.
  const morvel::TokenUsage& usage = reported->run_usage;
  // Both this and usage refer into reported, which has to stay alive until the fields below are
  // copied or moved out.
  morvel_executor_core::TaodResult& looped = reported->result;
  AgentRun out;
  out.result.response = std::move(looped.final_response);
  auto id = core::Uuid::new_v4();
  if (!id) co_return std::unexpected(MorvelError::other(fmt::format("session id unavailable: {}", id.error())));
  out.result.session_id = *id;
  out.result.prompt_tokens = usage.prompt_tokens;
  out.result.completion_tokens = usage.completion_tokens;
  const std::uint64_t total = usage.prompt_tokens + usage.completion_tokens;
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand. With UINT64_MAX
  // prompt tokens and 1 completion token the sum is 0, which is below the prompt count, so the
  // total is held at UINT64_MAX.
  out.result.total_tokens = total < usage.prompt_tokens ? UINT64_MAX : total;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  out.result.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  out.result.iterations = looped.iterations;
  // The count has to be read before the next statement moves the list away.
  out.result.tool_calls_made = static_cast<std::uint32_t>(looped.tool_calls.size());
  out.tool_names_invoked = std::move(looped.tool_calls);
  co_return out;
}

asio::awaitable<std::expected<AgentRun, MorvelError>> ConcreteAgent::run_task(std::string task) {
  // Structured output belongs to the stateless path; run_loop does not consult output_schema_.
  if (!tools()->empty()) {
    auto looping = run_loop(std::move(task));
    co_return co_await std::move(looping);
  }
  auto running = run(std::move(task));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return AgentRun{std::move(*ran), {}};
}

namespace {

// A metadata value counts only when it is a JSON string.
std::optional<std::string> metadata_text(const AgentSpec& spec, std::string_view key) {
  auto it = spec.metadata.find(key);
  if (it == spec.metadata.end()) return std::nullopt;
  if (!it->second.is_string()) return std::nullopt;
  // The value's text is decoded as JSON, which resolves quotes and escapes. A decoding failure is
  // treated like a missing key, so callers cannot tell the two apart.
  auto text = core::record_from_json<std::string>(it->second.text());
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Configuration comes from three string entries of the metadata and the tool ids; the other
// settings keep the AgentConfig defaults, such as 10 iterations and no session memory. The agent
// is then given its interceptor and its tools before it is returned, so no caller can hold it half
// assembled. A failure at any step returns an error and drops the agent.
std::expected<std::shared_ptr<BuiltAgent>, MorvelError> LlmAgentBuilder::build(const AgentSpec& spec) const {
  AgentConfig config;
  config.model = metadata_text(spec, "model");
  // Without this entry the default variable name stays in place; assigning an absent value would
  // lose it.
  if (auto variable = metadata_text(spec, "model_env_var")) config.model_env_var = std::move(*variable);
  config.system_prompt = metadata_text(spec, "system_prompt");
  config.tools = spec.tool_ids;
  // The agent gets the builder's client straight away: every built agent calls models
  // through that one client, with its time-out, retries, deployments and governance flag.
  auto agent = ConcreteAgent::from_config(std::move(config), client);
  if (!agent) {
    return std::unexpected(MorvelError::other(
        fmt::format("failed to create agent '{}' from spec '{}': {}", spec.name, spec.spec_id, agent.error().message())));
  }
  // Without a governance engine the agent gets no interceptor of its own, and
  // effective_interceptor falls back to the client's.
  if (governance) {
    auto derived = governance->derive_outbound_interceptor(spec);
    if (!derived) {
      return std::unexpected(MorvelError::other(fmt::format(
          "outbound-governance interceptor could not be derived for spec '{}' (agent '{}'); refusing to build an "
          "UNGOVERNED agent under a governed builder: {}",
          spec.spec_id, spec.name, derived.error().message())));
    }
    (*agent)->set_interceptor(std::move(*derived));
  }
  // A spec that names no tools leaves the agent's registry empty, not filled from the builder's,
  // so run_task takes the stateless path.
  if (!spec.tool_ids.empty()) {
    auto narrowed = std::make_shared<ToolRegistry>();
    for (const auto& id : spec.tool_ids) {
      // Ids the builder's registry does not know are skipped without an error: for ids a and b
      // with just a registered, the agent gets one tool. A null registry gives none.
      if (auto tool = tools ? tools->find(id) : nullptr) narrowed->insert(std::move(tool));
    }
    (*agent)->set_tools(std::move(narrowed));
  }
  // The name and description come from the spec, whereas the agent's own name() returns its model.
  return std::make_shared<BuiltAgent>(BuiltAgent{std::move(*agent), spec.name, spec.description});
}

}  // namespace rudivir::morvel_agents
