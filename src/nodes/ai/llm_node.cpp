/*
 * Runs one chat completion against the provider that the model name selects, with a back-off wait
 * between repeated attempts. execute settles the messages, provider, key and tools once; each pass
 * of its loop then builds the request, sends it, parses the body and either returns or goes on to
 * the next attempt. Request building errors, transport failures, invalid JSON, status 429 and 5xx
 * are retried, while other non-2xx statuses and replies the reader rejects end the run at once.
 * The differences between providers stay inside build_chat_request and the reply readers.
 */
#include "nodes/ai/llm_node.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "nodes/ai/chat_wire.h"
#include "nodes/http/http_request_node.h"
#include "nodes/http/http_support.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::ai {

namespace {

using core::NodeError;
using core::Value;
using core::ValueArray;
using core::ValueMap;
using Kind = core::ParamType::Kind;

constexpr std::string_view kLogTarget = "rudivir_nodes::ai::llm_node";

std::vector<core::ParamDef> inputs() {
  return {make_param("prompt", Kind::String, "Simple text prompt (creates a user message)"),
          make_param("messages", Kind::Any, "Chat messages array or single string"),
          default_model_param(),
          make_param("system_prompt", Kind::String, "System prompt prepended to messages"),
          make_param("tools", core::ParamType::array_of(Kind::Object), "Tool definitions for function calling"),
          make_param("temperature", Kind::Float, "Sampling temperature (0.0 to 2.0)"),
          make_param("max_tokens", Kind::Integer, "Maximum tokens in the response"),
          ungoverned_param()};
}

std::vector<core::ParamDef> outputs() {
  return {make_param("response", Kind::String, "Generated text content"),
          make_param("messages", core::ParamType::array_of(Kind::Object), "Assistant response as message array"),
          make_param("tool_calls", core::ParamType::array_of(Kind::Object), "Tool calls requested by the model"),
          make_param("finish_reason", Kind::String, "Why generation stopped (stop, length, tool_calls)"),
          make_param("usage", Kind::Object, "Token usage statistics"),
          model_used_param(),
          provider_used_param()};
}

// The order is system_prompt, then messages, then prompt. With system_prompt "S", messages holding
// user "A" and assistant "B", and prompt "C", the result is system S, user A, assistant B, user C.
// An empty result is reported by execute as missing input.
std::vector<ChatMessage> collect_messages(const ValueMap& in) {
  std::vector<ChatMessage> out;
  if (const Value* v = typed(in, "system_prompt", core::ValueKind::String); v && !v->string_unchecked().view().empty()) {
    out.push_back({"system", std::string(v->string_unchecked().view())});
  }
  if (const Value* v = in.get("messages")) {
    // A plain string becomes one user message. Unlike prompt and system_prompt, it is added even
    // when empty.
    if (v->is_string()) {
      out.push_back({"user", std::string(v->string_unchecked().view())});
    } else if (const ValueArray* list = v->as_array()) {
      for (const Value& item : *list) {
        const ValueMap* m = item.as_object();
        if (m == nullptr) continue;
        const Value* role = typed(*m, "role", core::ValueKind::String);
        const Value* content = typed(*m, "content", core::ValueKind::String);
        // An entry counts only when role and content are both strings; one whose content is an
        // array of parts is skipped without an error. The role text itself is not checked here.
        if (role && content) {
          out.push_back({std::string(role->string_unchecked().view()), std::string(content->string_unchecked().view())});
        }
      }
    }
  }
  if (const Value* v = typed(in, "prompt", core::ValueKind::String); v && !v->string_unchecked().view().empty()) {
    out.push_back({"user", std::string(v->string_unchecked().view())});
  }
  return out;
}

// Wraps flat definitions in the OpenAI function form, which anthropic_tool_json can convert
// further. {"name": "f"} becomes {"function": {"description": "", "name": "f", "parameters": {}},
// "type": "function"}. An entry that is already wrapped has no name at its top level and is
// therefore dropped.
ValueArray collect_tools(const ValueMap& in) {
  ValueArray out;
  const Value* tools = typed(in, "tools", core::ValueKind::Array);
  if (tools == nullptr) return out;
  for (const Value& item : tools->array_unchecked()) {
    const ValueMap* t = item.as_object();
    if (t == nullptr) continue;
    const Value* name = typed(*t, "name", core::ValueKind::String);
    if (name == nullptr) continue;
    const Value* description = typed(*t, "description", core::ValueKind::String);
    const Value* parameters = t->get("parameters");
    ValueMap function{{"description", description ? *description : Value("")},
                      {"name", *name},
                      {"parameters", parameters ? *parameters : Value::empty_object()}};
    out.push_back(Value(ValueMap{{"function", Value(std::move(function))}, {"type", Value("function")}}));
  }
  return out;
}

// The reply's "error"."message" text, else "unknown error".
std::string error_text(const Value& body) {
  // A body such as {"error": {"code": 5}} has no message text and so ends in the fallback.
  if (const Value* error = member(body, "error")) {
    if (const Value* message = member(*error, "message"); message && message->is_string()) {
      return std::string(message->string_unchecked().view());
    }
  }
  return "unknown error";
}

// The text goes out twice, as response and as a one-element message array in the role and content
// shape that collect_messages accepts, so it can be fed into a later run. Tool call arguments stay
// JSON text and are not parsed here.
ValueMap reply_outputs(ChatReply reply, const std::string& model, AiProvider provider) {
  ValueArray calls;
  calls.reserve(reply.tool_calls.size());
  for (ToolCall& call : reply.tool_calls) {
    calls.push_back(Value(ValueMap{{"arguments", Value(call.arguments)},
                                   {"function_name", Value(call.name)},
                                   {"id", Value(call.id)}}));
  }
  ValueArray messages;
  messages.push_back(Value(ValueMap{{"content", Value(reply.text)}, {"role", Value("assistant")}}));
  ValueMap out;
  out.insert("response", Value(reply.text));
  out.insert("messages", Value(std::move(messages)));
  out.insert("tool_calls", Value(std::move(calls)));
  out.insert("finish_reason", Value(reply.finish_reason));
  out.insert("usage", usage_to_value(reply.usage));
  out.insert("model", Value(model));
  out.insert("provider", Value(display_name(provider)));
  return out;
}

// Waits in slices so a cancelled run does not sit out a long back-off.
bool wait_backoff(const core::ExecutionContext& ctx, std::uint64_t delay_ms) {
  // A steady clock keeps the deadline unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  // Cancellation is tested before each slice: a delay of 120 ms sleeps for about 50, 50 and 20 ms
  // with a test ahead of each. A delay of 0 returns true without testing at all.
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.cancellation.is_cancelled()) return false;
    // The minimum keeps the last slice from running past the deadline. The remainder can turn
    // negative if the deadline passes after the loop test, and sleep_for then returns at once.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                              std::chrono::milliseconds(50)));
  }
  return true;
}

}  // namespace

core::NodeMetadata LLMNode::metadata() {
  return library_metadata(kTypeName, "Multi-provider LLM chat completions (OpenAI, Anthropic, Google, Mistral, Cohere)",
                          "ai", registered_params(inputs()), registered_params(outputs()),
                          {"ai", "llm", "chat", "completion", "openai", "anthropic", "gemini"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> LLMNode::create(ValueMap config) {
  Settings s;
  auto ungoverned = read_ungoverned(config);
  if (!ungoverned) return std::unexpected(std::move(ungoverned.error()));
  s.ungoverned = *ungoverned;
  if (const Value* v = typed(config, "max_retries", core::ValueKind::Integer)) {
    s.max_retries = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v->integer_unchecked()));
  }
  if (const Value* v = typed(config, "retry_backoff_ms", core::ValueKind::Integer)) {
    s.retry_backoff_ms = static_cast<std::uint64_t>(v->integer_unchecked());
  }
  if (const Value* v = typed(config, "timeout_ms", core::ValueKind::Integer)) {
    s.timeout_ms = static_cast<std::uint64_t>(v->integer_unchecked());
  }
  auto client = build_guarded_http_client(s.timeout_ms);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_unique<LLMNode>(s, std::move(*client), read_overrides());
}

LLMNode::LLMNode(Settings settings, http::Client client, BaseUrlOverrides overrides)
    : ProviderNodeOf(inputs(), outputs(), settings.ungoverned, std::move(client), std::move(overrides)),
      settings_(settings) {}

std::expected<ValueMap, NodeError> LLMNode::execute(const core::ExecutionContext& ctx, ValueMap in) const {
  if (auto gate = check_ai_governance_gate(kTypeName, ungoverned_); !gate) {
    return std::unexpected(std::move(gate.error()));
  }
  auto model = resolve_model(in, "DEFAULT_LLM_MODEL");
  if (!model) return std::unexpected(std::move(model.error()));
  // Checked ahead of provider and key, so a run without messages is reported as missing input even
  // when no key is set.
  const std::vector<ChatMessage> messages = collect_messages(in);
  if (messages.empty()) return std::unexpected(NodeError::missing_input("prompt or messages"));
  auto provider = detect_provider(*model);
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto key = provider_api_key(*provider);
  if (!key) return std::unexpected(std::move(key.error()));
  const std::string base = provider_base_url(*provider, overrides_);
  const ValueArray tools = collect_tools(in);
  // The optionals let the body builders tell a value that was not given from a real 0; no default
  // or range check is applied here.
  std::optional<double> temperature;
  if (const Value* v = typed(in, "temperature", core::ValueKind::Float)) temperature = v->float_unchecked();
  std::optional<std::int64_t> max_tokens;
  if (const Value* v = typed(in, "max_tokens", core::ValueKind::Integer)) max_tokens = v->integer_unchecked();

  std::optional<NodeError> last_error;
  // The counter is 64 bits wide while create narrows max_retries to 32 bits, so the <= test can
  // fail even at the largest setting; a 32-bit counter would wrap to 0 and loop on. A max_retries
  // of 2 gives attempts 0, 1 and 2, at most three sends.
  for (std::uint64_t attempt = 0; attempt <= settings_.max_retries; ++attempt) {
    if (attempt > 0) {
      const std::uint64_t delay = retry_backoff_delay_ms(settings_.retry_backoff_ms, attempt);
      RUDIVIR_LOG(core::LogLevel::Debug, kLogTarget, "retrying LLM API request", {"run_id", ctx.run_id},
                  {"node_id", ctx.node_id}, {"attempt", attempt}, {"backoff_ms", delay});
      // A cancelled wait reports cancellation and not the failure that led to the retry.
      if (!wait_backoff(ctx, delay)) return std::unexpected(NodeError::cancelled());
    }
    // On the last attempt the failure branches below return their own error instead of continuing.
    const bool last = attempt == settings_.max_retries;
    // The key header is tested before anything is sent.
    auto request = build_chat_request(*provider, *key, base, *model, messages, tools, temperature, max_tokens);
    if (!request) {
      if (last) return std::unexpected(std::move(request.error()));
      last_error = std::move(request.error());
      continue;
    }
    auto response = client_.send(*request);
    if (!response) {
      const std::string text = client_error_text(response.error());
      // A reply that is too large is worded as a failure to read the body, everything else as a
      // failed request; both are retried in the same way.
      NodeError error = response.error().kind == http::ErrorKind::TooLarge
                            ? NodeError::execution_failed(fmt::format("failed to read LLM API response body: {}", text), text)
                            : NodeError::execution_failed(fmt::format("LLM API request failed: {}", text), text);
      if (last) return std::unexpected(std::move(error));
      last_error = std::move(error);
      continue;
    }
    // Replacing ill-formed bytes first lets a reply with one bad sequence in its text still be
    // parsed, and the excerpt in the error below is cut from the same repaired text.
    const std::string body = utf8::replace_ill_formed(response->body);
    const int status = response->status;
    // Parsing comes before the status test because error_text needs the JSON body. An HTML page
    // sent with status 404 is therefore reported as invalid JSON and retried, whereas a 404 with a
    // JSON body ends the run.
    auto parsed = core::read_json_value(body);
    if (!parsed) {
      const std::string parse_error = parsed.error().to_string();
      NodeError error = NodeError::execution_failed(
          fmt::format("LLM API returned invalid JSON (status {}): {}. Body: {}", status_text(status), parse_error,
                      utf8_excerpt(body)),
          parse_error);
      if (last) return std::unexpected(std::move(error));
      last_error = std::move(error);
      continue;
    }
    // On the last attempt this falls through to the next test, which returns the error. With
    // max_retries at 1 and two 503 replies, the first leads to a wait and a second send, and the
    // second is returned from below.
    if (status == 429 || (status >= 500 && status <= 599)) {
      if (!last) {
        last_error = NodeError::execution_failed(
            fmt::format("LLM API returned status {}: {}", status_text(status), error_text(*parsed)));
        continue;
      }
    }
    // Other statuses outside 200 to 299, such as 400 or 401, are not retried, since each attempt
    // would send the same request again.
    if (status < 200 || status > 299) {
      return std::unexpected(NodeError::execution_failed(
          fmt::format("LLM API returned error status {}: {}", status_text(status), error_text(*parsed))));
    }
    // The last branch serves all providers other than Anthropic and Google.
    auto reply = *provider == AiProvider::Anthropic ? parse_anthropic_reply(*parsed)
                 : *provider == AiProvider::Google  ? parse_google_reply(*parsed)
                                                    : parse_openai_reply(*parsed);
    // A 2xx reply that the reader rejects ends the run even when attempts are left.
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply_outputs(std::move(*reply), *model, *provider);
  }
  if (last_error) return std::unexpected(std::move(*last_error));
  return std::unexpected(NodeError::execution_failed(fmt::format("LLM API call to {} failed after retries", *model)));
}

}  // namespace rudivir::nodes::ai
