/*
 * Translates between the program's chat types and the JSON of the Gemini API, and routes each wire
 * protocol to the code that speaks it. GeminiWire builds a request body, reads a whole response
 * and reads one line of a stream. The three free functions at the end switch on WireProtocol and
 * hand over to the OpenAI, Anthropic or Gemini wire, so a caller needs only the protocol value.
 * Nothing here keeps state between calls, so each stream line is read on its own.
 */
#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "morvel/llm/wire.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

using core::Value;
using core::ValueArray;
using core::ValueMap;

// Turns become "contents" in their given order, while the system prompt, sampling values and tools
// go into sibling members. Optional members are left out when unset, not sent as null.
Value GeminiWire::build_request(const ChatRequest& request) {
  ValueArray contents;
  for (const auto& turn : request.messages) {
    switch (turn.role) {
      // A system turn adds nothing to contents; the system text of the body comes from
      // request.system_prompt alone.
      case MessageRole::System: break;
      case MessageRole::User: {
        Value parts = turn.content_parts ? gemini_content_parts(*turn.content_parts)
                                         : Value(ValueArray{Value(ValueMap{{"text", turn.content}})});
        contents.emplace_back(ValueMap{{"role", "user"}, {"parts", std::move(parts)}});
        break;
      }
      case MessageRole::Assistant: {
        ValueArray parts;
        // Empty text is skipped so that a turn made only of tool calls carries just its
        // functionCall parts: "" with two calls gives two parts.
        if (!turn.content.empty()) parts.emplace_back(ValueMap{{"text", turn.content}});
        if (turn.tool_calls) {
          for (const auto& record : *turn.tool_calls) {
            parts.emplace_back(ValueMap{{"functionCall", Value(ValueMap{{"name", record.request.tool_name},
                                                                         {"args", record.request.arguments}})}});
          }
        }
        // Keeps the parts array from being empty when the turn has neither text nor calls; the
        // turn still holds its place in the conversation.
        if (parts.empty()) parts.emplace_back(ValueMap{{"text", ""}});
        contents.emplace_back(ValueMap{{"role", "model"}, {"parts", Value(std::move(parts))}});
        break;
      }
      case MessageRole::Tool:
        // All results of the turn share one "function" entry, one part per result, matched to
        // their calls by tool name. A tool turn without results adds no entry.
        if (turn.tool_results) {
          ValueArray parts;
          for (const auto& result : *turn.tool_results) {
            ValueMap response{{"name", result.tool_name},
                              {"response", Value(ValueMap{{"content", value_text(result.content)}})}};
            parts.emplace_back(ValueMap{{"functionResponse", Value(std::move(response))}});
          }
          contents.emplace_back(ValueMap{{"role", "function"}, {"parts", Value(std::move(parts))}});
        }
        break;
    }
  }
  ValueMap body{{"contents", Value(std::move(contents))}};
  if (request.system_prompt) {
    body.insert("systemInstruction",
                Value(ValueMap{{"parts", Value(ValueArray{Value(ValueMap{{"text", *request.system_prompt}})})}}));
  }
  ValueMap config;
  if (request.temperature) {
    // JSON has no form for NaN or infinity, so a float goes through finite_sampling_value first
    // and is left out when that yields nothing. The integer members need no such check.
    if (auto v = finite_sampling_value("temperature", request.model, *request.temperature)) config.insert("temperature", std::move(*v));
  }
  if (request.max_tokens) config.insert("maxOutputTokens", *request.max_tokens);
  if (request.top_k) config.insert("topK", *request.top_k);
  if (request.seed) config.insert("seed", *request.seed);
  if (request.frequency_penalty) {
    if (auto v = finite_sampling_value("frequency_penalty", request.model, *request.frequency_penalty)) config.insert("frequencyPenalty", std::move(*v));
  }
  if (request.presence_penalty) {
    if (auto v = finite_sampling_value("presence_penalty", request.model, *request.presence_penalty)) config.insert("presencePenalty", std::move(*v));
  }
  if (request.n) config.insert("candidateCount", *request.n);
  // Read before the response_format branch below, which therefore has to set the flag itself.
  bool have_config = !config.empty();
  if (request.tools && !request.tools->empty()) {
    // This branch only logs. What drops the format is the else-if further down, which is not
    // reached when tools are present.
    if (request.response_format) {
      core::log_event(core::LogLevel::Warn, "rudivir_morvel::llm::google",
                      "Gemini: tools and response_format both present. Stripping response_format (Gemini 2.5 does "
                      "not support both). JSON output will be guided by system prompt instead.");
    }
    ValueArray declarations;
    for (const auto& tool : *request.tools) {
      Value definition = tool_definitions_json(tool);
      const ValueMap* outer = definition.as_object();
      // These pointers look into definition, so it must stay alive until the members have been
      // copied into declaration.
      const Value* function = outer ? outer->get("function") : nullptr;
      const ValueMap* f = function ? function->as_object() : nullptr;
      ValueMap declaration;
      const Value* name = f ? f->get("name") : nullptr;
      // A definition without a name still yields a declaration, with a null name; description and
      // parameters are simply omitted when absent.
      declaration.insert("name", name ? *name : Value());
      if (const Value* d = f ? f->get("description") : nullptr) declaration.insert("description", *d);
      if (const Value* p = f ? f->get("parameters") : nullptr) declaration.insert("parameters", *p);
      declarations.emplace_back(std::move(declaration));
    }
    // All declarations sit in a single element of the tools array, not one element per tool.
    body.insert("tools", Value(ValueArray{Value(ValueMap{{"functionDeclarations", Value(std::move(declarations))}})}));
  } else if (request.response_format) {
    // Without this, a request whose only setting is response_format would lose generationConfig,
    // because the flag was taken while config was still empty.
    have_config = true;
    config.insert("responseMimeType", "application/json");
    if (request.response_format->kind == ResponseFormat::Kind::JsonSchema) {
      config.insert("responseSchema", request.response_format->schema);
    }
  }
  if (have_config) body.insert("generationConfig", Value(std::move(config)));
  return Value(std::move(body));
}

// Only a body that is not valid JSON is an error. Valid JSON of another shape, such as an array or
// an object without candidates, gives a response with its defaults, so a caller cannot take
// success as proof of content.
std::expected<LlmResponse, MorvelError> GeminiWire::parse_response(std::string_view body) {
  auto parsed = core::read_json_value(body);
  if (!parsed) return std::unexpected(MorvelError::serialization(parsed.error().to_string()));
  LlmResponse response;
  const ValueMap* root = parsed->as_object();
  if (root == nullptr) return response;
  const ValueMap* candidate = nullptr;
  if (const Value* candidates = root->get("candidates"); candidates && candidates->is_array() &&
                                                         !candidates->array_unchecked().empty()) {
    // Only the first candidate is read, even when the request asked for several through
    // candidateCount.
    candidate = candidates->array_unchecked().front().as_object();
  }
  if (candidate != nullptr) {
    const Value* content = candidate->get("content");
    const ValueMap* c = content ? content->as_object() : nullptr;
    const Value* parts = c ? c->get("parts") : nullptr;
    if (parts && parts->is_array()) {
      for (const Value& part : parts->array_unchecked()) {
        const ValueMap* p = part.as_object();
        if (p == nullptr) continue;
        // Text parts are joined without a separator: "Hel" and "lo" give "Hello".
        if (const Value* text = p->get("text"); text && text->is_string()) response.content += *text->as_str();
        const Value* call = p->get("functionCall");
        const ValueMap* fc = call ? call->as_object() : nullptr;
        const Value* name = fc ? fc->get("name") : nullptr;
        const Value* args = fc ? fc->get("args") : nullptr;
        // A call counts only with a string name and an args member. Its id is made from the name,
        // so "search" gets "fc_search".
        if (name && name->is_string() && args) {
          std::string n(*name->as_str());
          response.tool_calls.push_back({"fc_" + n, n, *args});
        }
      }
    }
    const Value* reason = candidate->get("finishReason");
    // MAX_TOKENS is tested first and wins over tool calls: a cut-off response with one call
    // reports MaxIterations, though the call stays in tool_calls. With neither, finish_reason
    // keeps its default.
    bool max_tokens = reason && reason->as_str() == std::optional<std::string_view>("MAX_TOKENS");
    if (max_tokens) {
      response.finish_reason = FinishReason::MaxIterations;
    } else if (!response.tool_calls.empty()) {
      response.finish_reason = FinishReason::ToolCall;
    }
  }
  if (const Value* usage = root->get("usageMetadata"); usage && usage->is_object()) {
    const ValueMap& u = usage->object_unchecked();
    // Each count is read by itself and falls back to 0; the total is taken as reported, not summed
    // from the other two.
    response.usage.prompt_tokens = token_count(u.get("promptTokenCount")).value_or(0);
    response.usage.completion_tokens = token_count(u.get("candidatesTokenCount")).value_or(0);
    response.usage.total_tokens = token_count(u.get("totalTokenCount")).value_or(0);
  }
  return response;
}

// Yields the text of the first part of the first candidate. Lines without the "data: " prefix,
// blank payloads, malformed JSON and chunks without text all give nullopt, so a bad line is
// skipped instead of ending the stream.
std::optional<std::string> GeminiWire::parse_stream_line(std::string_view line) {
  if (line.size() <= 5 || !line.starts_with("data: ")) return std::nullopt;
  std::string_view rest = utf8::trim_white_space(line.substr(6));
  if (rest.empty()) return std::nullopt;
  auto parsed = core::read_json_value(rest);
  if (!parsed) return std::nullopt;
  // Gives the first array element as an object, or null for a missing value, a non-array, an empty
  // array or a non-object element, which lets the lookups below chain without separate checks.
  auto first = [](const Value* v) -> const ValueMap* {
    if (!v || !v->is_array() || v->array_unchecked().empty()) return nullptr;
    return v->array_unchecked().front().as_object();
  };
  const ValueMap* root = parsed->as_object();
  const ValueMap* candidate = first(root ? root->get("candidates") : nullptr);
  const Value* content = candidate ? candidate->get("content") : nullptr;
  const ValueMap* c = content ? content->as_object() : nullptr;
  const ValueMap* part = first(c ? c->get("parts") : nullptr);
  const Value* text = part ? part->get("text") : nullptr;
  if (!text || !text->is_string()) return std::nullopt;
  return std::string(*text->as_str());
}

// mode and use_max_completion_tokens reach only the three protocols that share the OpenAI request
// builder; the others ignore them.
Value serialize_chat_request(WireProtocol wire, const ChatRequest& request, ReasoningMode mode,
                             bool use_max_completion_tokens) {
  switch (wire) {
    case WireProtocol::OpenAiChat:
    case WireProtocol::CohereGenerate:
    case WireProtocol::MistralChat: return OpenAiWire::build_request(request, mode, use_max_completion_tokens);
    case WireProtocol::AnthropicMessages: return AnthropicWire::build_request(request);
    case WireProtocol::GoogleGenerateContent: return GeminiWire::build_request(request);
    case WireProtocol::OllamaNative: return OpenAiWire::request_body(request);
    case WireProtocol::HuggingFaceInference:
      core::log_event(core::LogLevel::Warn, "rudivir_morvel::llm::deployment::wire",
                      "wire_protocol.serialize_chat_request: HuggingFace Inference is embedding-only; use "
                      "LlmClient::embed()",
                      {{"wire", "huggingface_inference"}});
      // The result type has no error channel, so the unsupported protocol is logged and answered
      // with an empty object.
      return Value::empty_object();
  }
  return Value::empty_object();
}

// Flattens the wire's MorvelError into its message, so callers see only text. Each case that
// breaks has assigned result; the embedding-only protocol returns early.
std::expected<LlmResponse, std::string> parse_chat_response(WireProtocol wire, std::string_view body) {
  std::expected<LlmResponse, MorvelError> result;
  switch (wire) {
    case WireProtocol::AnthropicMessages: result = AnthropicWire::parse_response(body); break;
    case WireProtocol::GoogleGenerateContent: result = GeminiWire::parse_response(body); break;
    case WireProtocol::HuggingFaceInference:
      return std::unexpected("wire_protocol.parse_chat_response: HuggingFace Inference is embedding-only");
    default: result = OpenAiWire::parse_response(body); break;
  }
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

std::optional<std::string> parse_stream_line(WireProtocol wire, std::string_view line) {
  switch (wire) {
    case WireProtocol::AnthropicMessages:
      // The Anthropic chunk parser is given the bare payload, so the six-character prefix is cut
      // here, whereas the Gemini and OpenAI parsers receive the whole line.
      if (line.size() <= 5 || !line.starts_with("data: ")) return std::nullopt;
      return parse_stream_chunk(line.substr(6));
    case WireProtocol::GoogleGenerateContent: return GeminiWire::parse_stream_line(line);
    case WireProtocol::HuggingFaceInference: return std::nullopt;
    default: return OpenAiWire::parse_stream_line(line);
  }
}

}  // namespace rudivir::morvel
