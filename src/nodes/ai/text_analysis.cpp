/*
 * Carries a text node from its input to a parsed JSON answer. run_text_analysis drives the
 * sequence: it checks the gate and the text, lets the node build its messages, resolves model,
 * provider and key, then sends the request through call_llm_chat. extract_json_block cuts the JSON
 * out of the reply before it is parsed. The first failure ends the run and is returned as a
 * NodeError. The small readers at the end let nodes pick fields out of the answer without handling
 * null or wrong types themselves.
 */
#include "nodes/ai/text_analysis.h"

#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "nodes/ai/provider_node.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::ai {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;

constexpr std::string_view kFence = "```";

// The first choice / content block / part text, when it is a non-empty string.
std::optional<std::string> answer_of(const Value& body, AiProvider provider) {
  // Accepts null and returns null for a missing, non-array or empty list, so each lookup below can
  // be fed straight from member.
  auto first = [](const Value* v) -> const Value* {
    const core::ValueArray* list = v ? v->as_array() : nullptr;
    return list && !list->empty() ? &list->front() : nullptr;
  };
  const Value* text = nullptr;
  // The text sits at content[0].text for Anthropic, candidates[0].content.parts[0].text for
  // Google, and choices[0].message.content for the rest. If a step of the path is missing, text
  // stays null.
  if (provider == AiProvider::Anthropic) {
    if (const Value* block = first(member(body, "content"))) text = member(*block, "text");
  } else if (provider == AiProvider::Google) {
    if (const Value* candidate = first(member(body, "candidates"))) {
      if (const Value* content = member(*candidate, "content")) {
        if (const Value* part = first(member(*content, "parts"))) text = member(*part, "text");
      }
    }
  } else if (const Value* choice = first(member(body, "choices"))) {
    if (const Value* message = member(*choice, "message")) text = member(*message, "content");
  }
  if (text == nullptr || !text->is_string() || text->string_unchecked().view().empty()) return std::nullopt;
  // Copied because the view points into the reply body, which the caller drops when it returns.
  return std::string(text->string_unchecked().view());
}

}  // namespace

// Builds the request, sends it and takes the text out of the reply. An unset temperature is sent
// as 0.0.
std::expected<std::string, NodeError> call_llm_chat(const http::Client& client, std::string_view api_key,
                                                    std::string_view base_url, std::string_view model,
                                                    const std::vector<ChatMessage>& messages,
                                                    std::optional<double> temperature, AiProvider provider) {
  static const core::ValueArray kNoTools;
  auto request =
      build_chat_request(provider, api_key, base_url, model, messages, kNoTools, temperature.value_or(0.0), std::nullopt);
  if (!request) return std::unexpected(std::move(request.error()));
  auto reply = fetch_json(client, *request, "classification LLM API");
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto answer = answer_of(reply->json, provider);
  // A reply without usable text is an error here, so extract_json_block is not given an empty
  // answer; the message quotes an excerpt of the raw reply for diagnosis.
  if (!answer) {
    return std::unexpected(NodeError::execution_failed(
        fmt::format("classification LLM returned empty content. Full response: {}", utf8_excerpt(reply->text))));
  }
  return std::move(*answer);
}

// Tries the most specific form first and falls through when a fence is not closed. It only cuts
// text out; whether the result is valid JSON is decided by the parse in run_text_analysis.
std::expected<std::string, NodeError> extract_json_block(std::string_view answer) {
  const std::string_view t = utf8::trim_white_space(answer);
  if (t.starts_with('{')) return std::string(t);
  // Searched before the plain fence so that a fence of another kind earlier in the answer does not
  // win over the one marked json.
  if (std::size_t at = t.find("```json"); at != std::string_view::npos) {
    // The three backticks plus the four letters of "json" make seven characters to skip.
    const std::string_view after = t.substr(at + kFence.size() + 4);
    if (std::size_t end = after.find(kFence); end != std::string_view::npos) {
      return std::string(utf8::trim_white_space(after.substr(0, end)));
    }
  }
  if (std::size_t at = t.find(kFence); at != std::string_view::npos) {
    std::string_view after = t.substr(at + kFence.size());
    // Drops the rest of the opening fence line, such as a language tag, so that it does not end up
    // in front of the JSON.
    if (std::size_t line = after.find('\n'); line != std::string_view::npos) after.remove_prefix(line + 1);
    if (std::size_t end = after.find(kFence); end != std::string_view::npos) {
      return std::string(utf8::trim_white_space(after.substr(0, end)));
    }
  }
  const std::size_t open = t.find('{');
  const std::size_t close = t.rfind('}');
  // For 'Result: {"a":1} done', open is 8 and close is 14, so 7 characters are kept. The test on
  // close matters because npos is the largest value and would pass open < close; the order test
  // rejects a "}" that comes before the first "{".
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    return std::string(t.substr(open, close - open + 1));
  }
  return std::unexpected(NodeError::execution_failed(
      fmt::format("could not extract JSON from classification response: {}", utf8_excerpt(t))));
}

// Leaves settings.temperature untouched when none is configured. The default time-out of 120000 ms
// is two minutes.
std::expected<http::Client, NodeError> read_analysis_tail(const ValueMap& config, AnalysisSettings& settings) {
  if (const Value* v = typed(config, "temperature", core::ValueKind::Float)) settings.temperature = v->float_unchecked();
  std::uint64_t timeout_ms = 120000;
  if (const Value* v = typed(config, "timeout_ms", core::ValueKind::Integer)) {
    timeout_ms = static_cast<std::uint64_t>(v->integer_unchecked());
  }
  return build_guarded_http_client(timeout_ms);
}

std::expected<AnalysisAnswer, NodeError> run_text_analysis(std::string_view type_name, std::string_view kind,
                                                           const AnalysisSettings& settings, const http::Client& client,
                                                           const BaseUrlOverrides& overrides, const ValueMap& inputs,
                                                           const MessageBuilder& build_messages) {
  // Runs before any input is read, so a refused node does no further work.
  if (auto gate = check_ai_governance_gate(type_name, settings.ungoverned); !gate) {
    return std::unexpected(std::move(gate.error()));
  }
  const Value* text = typed(inputs, "text", core::ValueKind::String);
  if (text == nullptr) return std::unexpected(NodeError::missing_input("text"));
  if (text->string_unchecked().view().empty()) {
    return std::unexpected(NodeError::invalid_input("text", "non-empty string", "empty string"));
  }
  // Comes before the model lookup, so a node's own input failure is reported ahead of a model or
  // key problem.
  auto messages = build_messages(text->string_unchecked().view());
  if (!messages) return std::unexpected(std::move(messages.error()));
  auto model = resolve_model(inputs, "DEFAULT_LLM_MODEL");
  if (!model) return std::unexpected(std::move(model.error()));
  auto provider = detect_provider(*model);
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto key = provider_api_key(*provider);
  if (!key) return std::unexpected(std::move(key.error()));
  // Kept in a named string because call_llm_chat takes only a view of it.
  const std::string base = provider_base_url(*provider, overrides);
  auto answer = call_llm_chat(client, *key, base, *model, *messages, settings.temperature, *provider);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto block = extract_json_block(*answer);
  if (!block) return std::unexpected(std::move(block.error()));
  auto parsed = core::read_json_value(*block);
  if (!parsed) {
    // Stored once because it is used twice: inside the message and as a separate argument of the
    // error. The message quotes the model's whole answer in excerpt, not just the extracted block.
    const std::string parse_error = parsed.error().to_string();
    return std::unexpected(NodeError::execution_failed(
        fmt::format("failed to parse {} response as JSON: {}. Response: {}", kind, parse_error, utf8_excerpt(*answer)),
        parse_error));
  }
  // The model name can be moved only now, after the chat call that viewed it has finished.
  return AnalysisAnswer{std::move(*parsed), std::move(*model), *provider};
}

// An empty string counts as present, so a caller's value_or default does not replace it.
std::optional<std::string> answer_text(const Value& answer, std::string_view key) {
  const Value* v = member(answer, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->string_unchecked().view());
}

// Models may write 1 instead of 1.0, so integers are widened to double. A number in quotes, such
// as "0.8", gives nothing.
std::optional<double> answer_number(const Value& answer, std::string_view key) {
  const Value* v = member(answer, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_float()) return v->float_unchecked();
  if (v->is_integer()) return static_cast<double>(v->integer_unchecked());
  return std::nullopt;
}

// A null pointer or a non-array gives an empty list, so the result of a lookup can be passed
// directly. From ["a", 3, "b"] it returns "a" and "b".
std::vector<std::string> string_elements(const Value* value) {
  std::vector<std::string> out;
  const core::ValueArray* list = value ? value->as_array() : nullptr;
  if (list == nullptr) return out;
  for (const Value& item : *list) {
    if (item.is_string()) out.emplace_back(item.string_unchecked().view());
  }
  return out;
}

// Reports the model and provider that were resolved for this run, the provider by its display
// name.
void add_model_outputs(ValueMap& outputs, const AnalysisAnswer& answer) {
  outputs.insert("model", Value(answer.model));
  outputs.insert("provider", Value(display_name(answer.provider)));
}

}  // namespace rudivir::nodes::ai
