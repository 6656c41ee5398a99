#include <fmt/format.h>

#include "core/json.h"
#include "morvel/llm/wire.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

using core::Value;
using core::ValueArray;
using core::ValueMap;

namespace {

constexpr std::string_view kJsonInstruction = "You must respond with valid JSON.";

// The "function" object of a rendered tool definition.
const ValueMap* function_of(const Value& definition) {
  const ValueMap* outer = definition.as_object();
  const Value* function = outer ? outer->get("function") : nullptr;
  return function ? function->as_object() : nullptr;
}

Value member_or_null(const ValueMap* map, std::string_view key) {
  const Value* v = map ? map->get(key) : nullptr;
  return v ? *v : Value();
}

void set_system(ValueMap& body, std::string_view instruction) {
  const Value* system = body.get("system");
  if (system && system->is_string() && !system->as_str()->empty()) {
    body.insert("system", fmt::format("{}\n\n{}", *system->as_str(), instruction));
  } else {
    body.insert("system", instruction);
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> AnthropicWire::headers(std::string_view api_key) {
  return {{"x-api-key", std::string(api_key)}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
}

Value AnthropicWire::build_request(const ChatRequest& request) {
  ValueArray messages;
  for (const auto& turn : request.messages) {
    switch (turn.role) {
      case MessageRole::System: break;
      case MessageRole::User: {
        Value content = turn.content_parts ? anthropic_content_blocks(*turn.content_parts) : Value(turn.content);
        messages.emplace_back(ValueMap{{"role", "user"}, {"content", std::move(content)}});
        break;
      }
      case MessageRole::Assistant: {
        ValueArray blocks;
        if (!turn.content.empty()) blocks.emplace_back(ValueMap{{"type", "text"}, {"text", turn.content}});
        if (turn.tool_calls) {
          for (const auto& record : *turn.tool_calls) {
            blocks.emplace_back(ValueMap{{"type", "tool_use"},
                                         {"id", record.request.id},
                                         {"name", record.request.tool_name},
                                         {"input", record.request.arguments}});
          }
        }
        Value content = blocks.empty() ? Value("") : Value(std::move(blocks));
        messages.emplace_back(ValueMap{{"role", "assistant"}, {"content", std::move(content)}});
        break;
      }
      case MessageRole::Tool:
        if (turn.tool_results) {
          ValueArray blocks;
          for (const auto& result : *turn.tool_results) {
            blocks.emplace_back(ValueMap{{"type", "tool_result"},
                                         {"tool_use_id", result.call_id},
                                         {"content", value_text(result.content)},
                                         {"is_error", result.is_error}});
          }
          messages.emplace_back(ValueMap{{"role", "user"}, {"content", Value(std::move(blocks))}});
        }
        break;
    }
  }
  ValueMap body{{"model", request.model}, {"messages", Value(std::move(messages))}};
  body.insert("max_tokens", request.max_tokens.value_or(1024));
  if (request.system_prompt) body.insert("system", *request.system_prompt);
  if (request.temperature) {
    if (auto v = finite_sampling_value("temperature", request.model, *request.temperature)) body.insert("temperature", std::move(*v));
  }
  if (request.top_k) body.insert("top_k", *request.top_k);
  if (request.tools && !request.tools->empty()) {
    ValueArray tools;
    for (const auto& tool : *request.tools) {
      Value definition = tool_definitions_json(tool);
      const ValueMap* f = function_of(definition);
      const Value* parameters = f ? f->get("parameters") : nullptr;
      Value schema = parameters ? *parameters
                                : Value(ValueMap{{"type", "object"}, {"properties", Value::empty_object()}});
      tools.emplace_back(ValueMap{{"name", member_or_null(f, "name")},
                                  {"description", member_or_null(f, "description")},
                                  {"input_schema", std::move(schema)}});
    }
    body.insert("tools", Value(std::move(tools)));
  }
  if (request.response_format) {
    const auto& format = *request.response_format;
    if (format.kind == ResponseFormat::Kind::JsonObject) {
      set_system(body, kJsonInstruction);
    } else if (format.strict) {
      Value tool(ValueMap{{"name", format.name},
                          {"description", "Output structured data as " + format.name},
                          {"input_schema", format.schema}});
      Value* tools = body.get("tools");
      if (tools && tools->is_array()) {
        tools->array_unchecked().push_back(std::move(tool));
      } else {
        body.insert("tools", Value(ValueArray{std::move(tool)}));
      }
      body.insert("tool_choice", Value(ValueMap{{"type", "tool"}, {"name", format.name}}));
    } else {
      set_system(body, fmt::format("You must respond with valid JSON matching the schema for `{}`:\n{}", format.name,
                                   core::to_json(format.schema)));
    }
  }
  if (request.tool_choice && !body.contains("tool_choice")) {
    const auto& choice = *request.tool_choice;
    switch (choice.kind) {
      case ToolChoice::Kind::Auto: body.insert("tool_choice", Value(ValueMap{{"type", "auto"}})); break;
      case ToolChoice::Kind::None: body.insert("tool_choice", Value(ValueMap{{"type", "none"}})); break;
      case ToolChoice::Kind::Required: body.insert("tool_choice", Value(ValueMap{{"type", "any"}})); break;
      case ToolChoice::Kind::Function:
        body.insert("tool_choice", Value(ValueMap{{"type", "tool"}, {"name", choice.function}}));
        break;
    }
  }
  return Value(std::move(body));
}

Value AnthropicWire::cloud_request_body(const ChatRequest& request, AnthropicCloud cloud) {
  Value body = build_request(request);
  if (cloud == AnthropicCloud::Direct) return body;
  ValueMap& map = body.object_unchecked();
  map.remove("model");
  map.insert("anthropic_version", cloud == AnthropicCloud::Bedrock ? "bedrock-2023-05-31" : "vertex-2023-10-16");
  return body;
}

std::expected<LlmResponse, MorvelError> AnthropicWire::parse_response(std::string_view body) {
  auto parsed = core::read_json_value(body);
  if (!parsed) return std::unexpected(MorvelError::serialization(parsed.error().to_string()));
  LlmResponse response;
  const ValueMap* root = parsed->as_object();
  if (root == nullptr || root->empty()) return response;
  if (const Value* content = root->get("content"); content && content->is_array()) {
    for (const Value& block : content->array_unchecked()) {
      const ValueMap* b = block.as_object();
      const Value* type = b ? b->get("type") : nullptr;
      if (!type || !type->is_string()) continue;
      if (*type->as_str() == "text") {
        if (const Value* text = b->get("text"); text && text->is_string()) response.content += *text->as_str();
      } else if (*type->as_str() == "tool_use") {
        const Value* id = b->get("id");
        const Value* name = b->get("name");
        const Value* input = b->get("input");
        if (!id || !id->is_string() || !name || !name->is_string() || !input) continue;
        response.tool_calls.push_back({std::string(*id->as_str()), std::string(*name->as_str()), *input});
      }
    }
  }
  const Value* stop = root->get("stop_reason");
  std::string_view reason = stop && stop->is_string() ? *stop->as_str() : std::string_view();
  if (reason == "max_tokens") {
    response.finish_reason = FinishReason::MaxIterations;
  } else if (reason == "tool_use" || !response.tool_calls.empty()) {
    response.finish_reason = FinishReason::ToolCall;
  }
  if (const Value* usage = root->get("usage"); usage && usage->is_object()) {
    const ValueMap& u = usage->object_unchecked();
    response.usage.prompt_tokens = token_count(u.get("input_tokens")).value_or(0);
    response.usage.completion_tokens = token_count(u.get("output_tokens")).value_or(0);
    response.usage.total_tokens = response.usage.prompt_tokens + response.usage.completion_tokens;
  }
  return response;
}

std::optional<std::string> anthropic_text_delta(const Value& delta) {
  const ValueMap* d = delta.as_object();
  if (d == nullptr) return std::nullopt;
  const Value* type = d->get("type");
  const Value* text = d->get("text");
  if (!type || type->as_str() != std::optional<std::string_view>("text_delta") || !text || !text->is_string()) {
    return std::nullopt;
  }
  return std::string(*text->as_str());
}

std::optional<std::string> parse_stream_chunk(std::string_view data) {
  data = utf8::trim_white_space(data);
  if (data.empty()) return std::nullopt;
  auto parsed = core::read_json_value(data);
  if (!parsed) return std::nullopt;
  const ValueMap* root = parsed->as_object();
  const Value* type = root ? root->get("type") : nullptr;
  if (!type || type->as_str() != std::optional<std::string_view>("content_block_delta")) return std::nullopt;
  const Value* delta = root->get("delta");
  return delta ? anthropic_text_delta(*delta) : std::nullopt;
}

}  // namespace rudivir::morvel
