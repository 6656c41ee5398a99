/*
 * Translates between provider-neutral chat data and the JSON spoken by OpenAI-style, Anthropic and
 * Google endpoints. On the way out, build_chat_request picks a body builder, URL and key header by
 * provider. On the way back, one parser per format fills the same ChatReply, so callers need not
 * know which provider answered. Parsers fail when the top-level array they depend on is missing,
 * but replace most smaller gaps with defaults. Nothing is sent from here and no state is kept
 * between calls.
 */
#include "nodes/ai/chat_wire.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"

namespace rudivir::nodes::ai {

namespace {

using core::NodeError;
using core::Value;
using core::ValueArray;
using core::ValueMap;

Value message_json(std::string_view role, std::string_view content) {
  return Value(ValueMap{{"content", Value(content)}, {"role", Value(role)}});
}

// Null covers three cases: the value is not an object, the key is absent, or the member is not an
// array. Callers that must tell them apart need their own checks.
const ValueArray* array_member(const Value& object, std::string_view key) noexcept {
  const Value* v = member(object, key);
  return v ? v->as_array() : nullptr;
}

// The result is a view, so the parsers below copy it into a std::string before storing it in a
// reply that may outlive the JSON.
std::optional<std::string_view> string_member(const Value& object, std::string_view key) noexcept {
  const Value* v = member(object, key);
  return v ? v->as_str() : std::nullopt;
}

}  // namespace

// A non-object gives null just like a missing key, which lets the parsers look into untrusted
// shapes without a type check first.
const Value* member(const Value& object, std::string_view key) noexcept {
  const ValueMap* map = object.as_object();
  return map ? map->get(key) : nullptr;
}

// JSON has no notation for NaN or infinity, so those become a default-constructed Value. The key
// is still written to the body in that case.
Value temperature_value(double temperature) {
  return std::isfinite(temperature) ? Value(temperature) : Value();
}

// System messages stay in the list here, in their original position, unlike in the other two
// formats. Tools, temperature and max_tokens are left out entirely when not given, which leaves
// the choice to the provider's defaults.
Value build_openai_chat_body(std::string_view model, const std::vector<ChatMessage>& messages, const ValueArray& tools,
                             std::optional<double> temperature, std::optional<std::int64_t> max_tokens) {
  ValueMap body;
  body.insert("model", Value(model));
  ValueArray list;
  list.reserve(messages.size());
  for (const ChatMessage& m : messages) list.push_back(message_json(m.role, m.content));
  body.insert("messages", Value(std::move(list)));
  if (!tools.empty()) body.insert("tools", Value(tools));
  if (temperature) body.insert("temperature", temperature_value(*temperature));
  if (max_tokens) body.insert("max_tokens", Value(*max_tokens));
  return Value(std::move(body));
}

// Returns nothing for a system message because Anthropic takes system text in a top-level field;
// the body builder fills that from joined_system_text.
std::optional<Value> anthropic_message_json(const ChatMessage& message) {
  if (message.role == "system") return std::nullopt;
  return message_json(message.role, message.content);
}

// Google knows the roles "user" and "model" only. "assistant" becomes "model" and every other
// non-system role becomes "user", so a "tool" message is sent as "user".
std::optional<Value> google_content_json(const ChatMessage& message) {
  if (message.role == "system") return std::nullopt;
  ValueArray parts;
  parts.push_back(Value(ValueMap{{"text", Value(message.content)}}));
  return Value(ValueMap{{"parts", Value(std::move(parts))},
                        {"role", Value(message.role == "assistant" ? "model" : "user")}});
}

// Joins the system messages with newlines, in order: "A" and "B" give "A\nB". No system message
// gives nullopt, while one with empty content gives an empty string, so the builders still write
// the field for it.
std::optional<std::string> joined_system_text(const std::vector<ChatMessage>& messages) {
  std::optional<std::string> out;
  for (const ChatMessage& m : messages) {
    if (m.role != "system") continue;
    // Tests whether a message was seen, not whether text was collected, so an empty first message
    // still gets its newline: "" and "B" give "\nB".
    if (out) *out += '\n';
    else out.emplace();
    *out += m.content;
  }
  return out;
}

// Flattens an OpenAI-style tool, whose details sit under "function", into Anthropic's form, where
// "parameters" is called "input_schema". A tool without a function object or a name gives nullopt.
// A missing description becomes an empty string, and missing parameters become a bare object
// schema.
std::optional<Value> anthropic_tool_json(const Value& tool) {
  const Value* function = member(tool, "function");
  if (function == nullptr || !function->is_object()) return std::nullopt;
  const Value* name = member(*function, "name");
  if (name == nullptr) return std::nullopt;
  const Value* description = member(*function, "description");
  const Value* parameters = member(*function, "parameters");
  return Value(ValueMap{{"description", description ? *description : Value("")},
                        {"input_schema", parameters ? *parameters : Value(ValueMap{{"type", Value("object")}})},
                        {"name", *name}});
}

Value build_anthropic_messages_body(std::string_view model, const std::vector<ChatMessage>& messages,
                                    const ValueArray& tools, std::optional<double> temperature,
                                    std::optional<std::int64_t> max_tokens) {
  ValueMap body;
  body.insert("model", Value(model));
  ValueArray list;
  for (const ChatMessage& m : messages) {
    if (auto j = anthropic_message_json(m)) list.push_back(std::move(*j));
  }
  body.insert("messages", Value(std::move(list)));
  // Anthropic requires max_tokens, so a fallback is sent when the caller sets none; the other two
  // builders simply omit the limit.
  body.insert("max_tokens", Value(max_tokens.value_or(4096)));
  if (auto system = joined_system_text(messages)) body.insert("system", Value(*system));
  if (!tools.empty()) {
    ValueArray converted;
    for (const Value& tool : tools) {
      // Tools that cannot be converted are dropped without an error.
      if (auto t = anthropic_tool_json(tool)) converted.push_back(std::move(*t));
    }
    body.insert("tools", Value(std::move(converted)));
  }
  if (temperature) body.insert("temperature", temperature_value(*temperature));
  return Value(std::move(body));
}

// Takes neither model nor tools: the model goes into the URL, and tools given to
// build_chat_request do not reach this format.
Value build_google_generate_body(const std::vector<ChatMessage>& messages, std::optional<double> temperature,
                                 std::optional<std::int64_t> max_tokens) {
  ValueMap body;
  ValueArray contents;
  for (const ChatMessage& m : messages) {
    if (auto j = google_content_json(m)) contents.push_back(std::move(*j));
  }
  body.insert("contents", Value(std::move(contents)));
  if (auto system = joined_system_text(messages)) {
    ValueArray parts;
    parts.push_back(Value(ValueMap{{"text", Value(*system)}}));
    body.insert("systemInstruction", Value(ValueMap{{"parts", Value(std::move(parts))}}));
  }
  ValueMap config;
  if (temperature) config.insert("temperature", temperature_value(*temperature));
  if (max_tokens) config.insert("maxOutputTokens", Value(*max_tokens));
  // Written only when at least one setting was given, so an empty generationConfig object is never
  // sent.
  if (!config.empty()) body.insert("generationConfig", Value(std::move(config)));
  return Value(std::move(body));
}

// The key is checked before the body is serialized, and a key that cannot be a header value gives
// an error in place of a request. The base URL is joined to the path with a slash, so it should
// not end in one.
std::expected<http::Request, NodeError> build_chat_request(AiProvider provider, std::string_view api_key,
                                                           std::string_view base_url, std::string_view model,
                                                           const std::vector<ChatMessage>& messages,
                                                           const ValueArray& tools, std::optional<double> temperature,
                                                           std::optional<std::int64_t> max_tokens) {
  http::Request request;
  request.method = "POST";
  request.headers.push_back({"content-type", "application/json"});
  switch (provider) {
    case AiProvider::Anthropic:
      if (!valid_header_value(api_key)) {
        return std::unexpected(NodeError::execution_failed(fmt::format("invalid API key header: {}", kInvalidHeaderText)));
      }
      request.url = fmt::format("{}/messages", base_url);
      request.body = core::to_json(build_anthropic_messages_body(model, messages, tools, temperature, max_tokens));
      request.headers.push_back({"x-api-key", std::string(api_key)});
      request.headers.push_back({"anthropic-version", "2023-06-01"});
      break;
    case AiProvider::Google: {
      auto header = google_key_header_value(api_key);
      if (!header) return std::unexpected(std::move(header.error()));
      request.url = google_model_url(base_url, model, "generateContent");
      request.body = core::to_json(build_google_generate_body(messages, temperature, max_tokens));
      request.headers.push_back({"x-goog-api-key", std::move(*header)});
      break;
    }
    // Every provider other than Anthropic and Google uses the OpenAI format, so a new enum value
    // lands here unless it gets its own case. The check covers the complete header value, "Bearer
    // " included.
    default: {
      std::string bearer = fmt::format("Bearer {}", api_key);
      if (!valid_header_value(bearer)) {
        return std::unexpected(NodeError::execution_failed(fmt::format("invalid API key header: {}", kInvalidHeaderText)));
      }
      request.url = fmt::format("{}/chat/completions", base_url);
      request.body = core::to_json(build_openai_chat_body(model, messages, tools, temperature, max_tokens));
      request.headers.push_back({"authorization", std::move(bearer)});
      break;
    }
  }
  return request;
}

// Needs an id and a function name; without either the entry is rejected. The arguments stay as
// unparsed JSON text, and a missing or non-string value becomes "{}" so that later parsing still
// finds an object.
std::optional<ToolCall> parse_openai_tool_call(const Value& entry) {
  auto id = string_member(entry, "id");
  const Value* function = member(entry, "function");
  if (!id || function == nullptr || !function->is_object()) return std::nullopt;
  auto name = string_member(*function, "name");
  if (!name) return std::nullopt;
  auto arguments = string_member(*function, "arguments");
  return ToolCall{std::string(*id), std::string(*name), std::string(arguments.value_or("{}"))};
}

// Reads the first choice only. A missing message is an error, but missing or null content is not,
// since a reply made of tool calls may have no text; the text is then empty. Malformed tool calls
// are skipped one by one, and without "usage" the counts keep their ChatReply defaults.
std::expected<ChatReply, NodeError> parse_openai_reply(const Value& reply) {
  const ValueArray* choices = array_member(reply, "choices");
  if (choices == nullptr) {
    return std::unexpected(
        NodeError::execution_failed("OpenAI response missing 'choices' array: " + core::to_json(reply)));
  }
  if (choices->empty()) return std::unexpected(NodeError::execution_failed("OpenAI response has empty 'choices' array"));
  const Value& choice = choices->front();
  const Value* message = member(choice, "message");
  if (message == nullptr) return std::unexpected(NodeError::execution_failed("OpenAI response choice missing 'message'"));
  ChatReply out;
  out.text = std::string(string_member(*message, "content").value_or(""));
  out.finish_reason = std::string(string_member(choice, "finish_reason").value_or("stop"));
  if (const ValueArray* calls = array_member(*message, "tool_calls")) {
    for (const Value& entry : *calls) {
      if (auto call = parse_openai_tool_call(entry)) out.tool_calls.push_back(std::move(*call));
    }
  }
  if (const Value* usage = member(reply, "usage")) out.usage = parse_openai_usage(*usage);
  return out;
}

// Walks the content blocks, sending text to one string and tool_use blocks to the call list. An
// empty content array succeeds with empty text, whereas an empty "choices" or "candidates" array
// is an error in the other parsers.
std::expected<ChatReply, NodeError> parse_anthropic_reply(const Value& reply) {
  const ValueArray* content = array_member(reply, "content");
  if (content == nullptr) {
    return std::unexpected(
        NodeError::execution_failed("Anthropic response missing 'content' array: " + core::to_json(reply)));
  }
  ChatReply out;
  for (const Value& block : *content) {
    if (!block.is_object()) continue;
    const Value* type = member(block, "type");
    const bool typed_text = type != nullptr && type->is_string();
    if (typed_text && type->string_unchecked().view() == "tool_use") {
      auto id = string_member(block, "id");
      auto name = string_member(block, "name");
      if (id && name) {
        const Value* input = member(block, "input");
        // Anthropic sends the input as a JSON value; it is serialized so that the arguments have
        // the same text form as those from OpenAI.
        out.tool_calls.push_back(
            ToolCall{std::string(*id), std::string(*name), input ? core::to_json(*input) : std::string("{}")});
      }
    } else if (!typed_text || type->string_unchecked().view() == "text") {
      if (auto text = string_member(block, "text")) {
        // Adds the newline only once there is text, so leading empty blocks leave no blank line:
        // "a" and "b" give "a\nb", while "" and "b" give "b".
        if (!out.text.empty()) out.text += '\n';
        out.text += *text;
      }
    }
  }
  out.finish_reason = std::string(string_member(reply, "stop_reason").value_or("end_turn"));
  if (const Value* usage = member(reply, "usage"); usage && usage->is_object()) {
    // The total is computed, as only input and output counts are read: 12 and 30 give 42.
    out.usage.prompt = usage_count(member(*usage, "input_tokens"));
    out.usage.completion = usage_count(member(*usage, "output_tokens"));
    // Saturating: two counts near the 64-bit limit must not wrap into a negative total.
    if (__builtin_add_overflow(out.usage.prompt, out.usage.completion, &out.usage.total)) {
      out.usage.total = INT64_MAX;
    }
  }
  return out;
}

// Uses the first candidate only. A candidate without content or parts is accepted and gives empty
// text with its finish reason, so callers should look at both. Only text parts are read, which
// leaves tool_calls untouched.
std::expected<ChatReply, NodeError> parse_google_reply(const Value& reply) {
  const ValueArray* candidates = array_member(reply, "candidates");
  if (candidates == nullptr) {
    return std::unexpected(
        NodeError::execution_failed("Google response missing 'candidates' array: " + core::to_json(reply)));
  }
  if (candidates->empty()) {
    return std::unexpected(NodeError::execution_failed("Google response has empty 'candidates' array"));
  }
  const Value& candidate = candidates->front();
  ChatReply out;
  if (const Value* content = member(candidate, "content")) {
    if (const ValueArray* parts = array_member(*content, "parts")) {
      for (const Value& part : *parts) {
        // Parts are joined with no separator, unlike Anthropic blocks: "Hel" and "lo" give
        // "Hello".
        if (auto text = string_member(part, "text")) out.text += *text;
      }
    }
  }
  out.finish_reason = std::string(string_member(candidate, "finishReason").value_or("STOP"));
  if (const Value* usage = member(reply, "usageMetadata"); usage && usage->is_object()) {
    out.usage.prompt = usage_count(member(*usage, "promptTokenCount"));
    out.usage.completion = usage_count(member(*usage, "candidatesTokenCount"));
    // Taken from the reply and not summed, so it can differ from prompt plus completion.
    out.usage.total = usage_count(member(*usage, "totalTokenCount"));
  }
  return out;
}

// Accepts null so that a lookup can be passed straight in: a missing count gives 0, 12 gives 12,
// and 12.0 gives 0.
std::int64_t usage_count(const Value* value) noexcept {
  // The JSON reader keeps integers that fit 64 bits signed as Integer; anything written
  // with a fraction or exponent, or too large, arrives as a Float and counts 0.
  return value != nullptr && value->is_integer() ? value->integer_unchecked() : 0;
}

UsageCounts parse_openai_usage(const Value& usage) {
  if (!usage.is_object()) return {};
  return UsageCounts{usage_count(member(usage, "prompt_tokens")), usage_count(member(usage, "completion_tokens")),
                     usage_count(member(usage, "total_tokens"))};
}

// Writes the OpenAI key names whichever provider the counts came from.
Value usage_to_value(const UsageCounts& usage) {
  return Value(ValueMap{{"completion_tokens", Value(usage.completion)},
                        {"prompt_tokens", Value(usage.prompt)},
                        {"total_tokens", Value(usage.total)}});
}

}  // namespace rudivir::nodes::ai
