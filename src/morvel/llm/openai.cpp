/*
 * Writes a ChatRequest as the JSON body of an OpenAI chat completion and reads the reply, whole or
 * one stream line at a time. build_request does the outgoing work, with openai_messages laying out
 * the conversation; request_body reworks its result so that tool-call arguments are JSON values
 * instead of text. On the way back, parse_response reads the first choice leniently, and
 * parse_response_with_usage runs it first and then judges the token counts strictly. The code
 * keeps no state of its own between calls.
 */
#include <fmt/format.h>

#include "core/json.h"
#include "morvel/llm/wire.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

using core::Value;
using core::ValueArray;
using core::ValueMap;

// A missing key, a value that is no integer and a negative number all give the same empty result,
// so a caller that must tell missing from wrong tests the pointer first. The sign test precedes
// the cast because -1 would become 18446744073709551615.
std::optional<std::uint64_t> token_count(const Value* value) noexcept {
  if (value == nullptr) return std::nullopt;
  auto n = value->as_integer();
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

// Needs the exact name or the name plus a dash, so o3 and o1-mini match while o10 does not. A new
// series has to be added to both tests.
bool is_o_series_model(std::string_view model) noexcept {
  if (model == "o1" || model == "o3" || model == "o4") return true;
  return model.size() >= 3 && (model.starts_with("o1-") || model.starts_with("o3-") || model.starts_with("o4-"));
}

namespace {

// Turns keep their order behind the system prompt, but one turn is not always one message: a tool
// turn gives one message per result, and none without results. The reserved size is only an
// estimate.
Value openai_messages(const ChatRequest& request) {
  ValueArray messages;
  messages.reserve(request.messages.size() + 1);
  if (request.system_prompt) messages.emplace_back(ValueMap{{"role", "system"}, {"content", *request.system_prompt}});
  for (const auto& turn : request.messages) {
    switch (turn.role) {
      case MessageRole::Assistant: {
        ValueMap message{{"role", "assistant"}, {"content", turn.content}};
        if (turn.tool_calls) {
          ValueArray calls;
          calls.reserve(turn.tool_calls->size());
          for (const auto& record : *turn.tool_calls) {
            // Unreadable arguments go back as the model wrote them.
            const Value* raw = record.request.malformed_arguments ? &record.request.arguments : nullptr;
            // The protocol carries arguments as JSON text inside a string, so ordinary values go
            // through to_json. Malformed arguments are normally a string already, and to_json
            // would quote them a second time.
            ValueMap function{{"name", record.request.tool_name},
                              {"arguments", raw && raw->is_string() ? Value(std::string(*raw->as_str()))
                                                                    : Value(core::to_json(record.request.arguments))}};
            calls.emplace_back(ValueMap{{"id", record.request.id}, {"type", "function"}, {"function", Value(std::move(function))}});
          }
          message.insert("tool_calls", Value(std::move(calls)));
        }
        messages.emplace_back(std::move(message));
        break;
      }
      case MessageRole::System:
      case MessageRole::User: {
        Value content = turn.content_parts ? openai_content_parts(*turn.content_parts) : Value(turn.content);
        messages.emplace_back(ValueMap{{"role", role_value(turn.role)}, {"content", std::move(content)}});
        break;
      }
      case MessageRole::Tool:
        if (turn.tool_results) {
          for (const auto& result : *turn.tool_results) {
            messages.emplace_back(
                ValueMap{{"role", "tool"}, {"tool_call_id", result.call_id}, {"content", value_text(result.content)}});
          }
        }
        break;
    }
  }
  return Value(std::move(messages));
}

MorvelError json_failure(const core::JsonError& error) { return MorvelError::serialization(error.to_string()); }

}  // namespace

// Optional fields are written only when set. The mode decides whether the short reasoning body is
// built and which key carries the token limit: with No the caller's flag picks the key, with Yes
// it is max_completion_tokens, and with Detect the model name settles both and the flag is
// ignored.
Value OpenAiWire::build_request(const ChatRequest& request, ReasoningMode mode, bool use_max_completion_tokens) {
  bool reasoning = false;
  bool max_completion = use_max_completion_tokens;
  switch (mode) {
    case ReasoningMode::No: break;
    case ReasoningMode::Yes: reasoning = true; break;
    case ReasoningMode::Detect:
      // For example, o3-mini gets the reasoning body, gpt-5-mini the full body with
      // max_completion_tokens, and gpt-4o the full body with max_tokens.
      reasoning = is_o_series_model(request.model);
      max_completion = request.model.size() >= 5 && request.model.starts_with("gpt-5");
      break;
  }
  ValueMap body{{"model", request.model}, {"messages", openai_messages(request)}};
  // Reasoning requests end here with model, messages and the optional limit. Whatever is inserted
  // further down, such as temperature, tools or seed, does not reach them.
  if (reasoning) {
    if (request.max_tokens) body.insert("max_completion_tokens", *request.max_tokens);
    return Value(std::move(body));
  }
  if (request.temperature) {
    // When the helper yields nothing the key is left out and building goes on; the two penalties
    // below work the same way.
    if (auto v = finite_sampling_value("temperature", request.model, *request.temperature)) body.insert("temperature", std::move(*v));
  }
  if (request.max_tokens) body.insert(max_completion ? "max_completion_tokens" : "max_tokens", *request.max_tokens);
  if (request.tools && !request.tools->empty()) {
    ValueArray tools;
    tools.reserve(request.tools->size());
    for (const auto& tool : *request.tools) tools.push_back(tool_definitions_json(tool));
    body.insert("tools", Value(std::move(tools)));
  }
  if (request.response_format) {
    const auto& format = *request.response_format;
    if (format.kind == ResponseFormat::Kind::JsonObject) {
      body.insert("response_format", Value(ValueMap{{"type", "json_object"}}));
    } else {
      ValueMap schema{{"name", format.name}, {"schema", format.schema}, {"strict", format.strict}};
      body.insert("response_format", Value(ValueMap{{"type", "json_schema"}, {"json_schema", Value(std::move(schema))}}));
    }
  }
  if (request.seed) body.insert("seed", *request.seed);
  if (request.logit_bias) {
    ValueMap bias;
    for (const auto& [token, value] : *request.logit_bias) bias.insert(token, value);
    body.insert("logit_bias", Value(std::move(bias)));
  }
  if (request.frequency_penalty) {
    if (auto v = finite_sampling_value("frequency_penalty", request.model, *request.frequency_penalty)) body.insert("frequency_penalty", std::move(*v));
  }
  if (request.presence_penalty) {
    if (auto v = finite_sampling_value("presence_penalty", request.model, *request.presence_penalty)) body.insert("presence_penalty", std::move(*v));
  }
  if (request.n) body.insert("n", *request.n);
  if (request.tool_choice) {
    const auto& choice = *request.tool_choice;
    switch (choice.kind) {
      case ToolChoice::Kind::Auto: body.insert("tool_choice", "auto"); break;
      case ToolChoice::Kind::None: body.insert("tool_choice", "none"); break;
      case ToolChoice::Kind::Required: body.insert("tool_choice", "required"); break;
      case ToolChoice::Kind::Function:
        body.insert("tool_choice", Value(ValueMap{{"type", "function"}, {"function", Value(ValueMap{{"name", choice.function}})}}));
        break;
    }
  }
  return Value(std::move(body));
}

// Replaces the argument text of each tool call by the JSON it holds, so the string {"a":1} becomes
// an object. Text that does not parse, such as malformed arguments sent back unchanged, stays a
// string.
Value OpenAiWire::request_body(const ChatRequest& request) {
  Value body = build_request(request, ReasoningMode::Detect, false);
  if (ValueArray* messages = body.as_object()->get("messages")->as_array()) {
    for (Value& message : *messages) {
      ValueMap* m = message.as_object();
      Value* calls = m ? m->get("tool_calls") : nullptr;
      if (calls == nullptr || !calls->is_array()) continue;
      for (Value& call : calls->array_unchecked()) {
        ValueMap* c = call.as_object();
        Value* function = c ? c->get("function") : nullptr;
        ValueMap* f = function ? function->as_object() : nullptr;
        Value* arguments = f ? f->get("arguments") : nullptr;
        if (arguments == nullptr || !arguments->is_string()) continue;
        if (auto parsed = core::read_json_value(*arguments->as_str())) *arguments = std::move(*parsed);
      }
    }
  }
  return body;
}

// Fails only when the body is not JSON or lacks a first choice with a message. Past that point,
// missing content keeps its default, incomplete tool calls are skipped and unusable token counts
// become 0.
std::expected<LlmResponse, MorvelError> OpenAiWire::parse_response(std::string_view body) {
  auto parsed = core::read_json_value(body);
  if (!parsed) return std::unexpected(json_failure(parsed.error()));
  const ValueMap* root = parsed->as_object();
  const Value* choices = root ? root->get("choices") : nullptr;
  if (choices == nullptr || !choices->is_array() || choices->array_unchecked().empty()) {
    return std::unexpected(MorvelError::serialization("missing choices[0] in OpenAI response"));
  }
  const ValueMap* choice = choices->array_unchecked().front().as_object();
  const Value* message = choice ? choice->get("message") : nullptr;
  if (message == nullptr) return std::unexpected(MorvelError::serialization("missing message in OpenAI choice"));
  LlmResponse response;
  const ValueMap* m = message->as_object();
  if (m != nullptr) {
    if (const Value* content = m->get("content"); content && content->is_string()) response.content = *content->as_str();
  }
  // Stays true when the reason is neither length nor tool_calls, for example stop. After the
  // tool-call loop, that lets the presence of calls set ToolCall, while a reply cut off by length
  // keeps MaxIterations even if it carries calls.
  bool defaulted = true;
  if (const Value* reason = choice->get("finish_reason"); reason && reason->is_string()) {
    if (*reason->as_str() == "length") {
      response.finish_reason = FinishReason::MaxIterations;
      defaulted = false;
    } else if (*reason->as_str() == "tool_calls") {
      response.finish_reason = FinishReason::ToolCall;
      defaulted = false;
    }
  }
  if (const Value* calls = m ? m->get("tool_calls") : nullptr; calls && calls->is_array()) {
    for (const Value& call : calls->array_unchecked()) {
      const ValueMap* c = call.as_object();
      if (c == nullptr) continue;
      const Value* id = c->get("id");
      const Value* function = c->get("function");
      const ValueMap* f = function ? function->as_object() : nullptr;
      const Value* name = f ? f->get("name") : nullptr;
      const Value* arguments = f ? f->get("arguments") : nullptr;
      // Without an id the later result could not be matched to its call, so such an entry is
      // dropped alone and the others are kept.
      if (!id || !id->is_string() || !name || !name->is_string() || !arguments || !arguments->is_string()) continue;
      // Arguments cut off at the token limit, empty or holding NaN still make a call the
      // model asked for: it is answered as a failed call, so the model can try again.
      auto args = core::read_json_value(*arguments->as_str());
      ToolCallRequest request{std::string(*id->as_str()), std::string(*name->as_str()), Value(), std::nullopt};
      if (args) {
        request.arguments = std::move(*args);
      } else {
        // The raw string and the error text are set together; openai_messages depends on both to
        // send the arguments back unchanged.
        request.arguments = *arguments;
        request.malformed_arguments = args.error().to_string();
      }
      response.tool_calls.push_back(std::move(request));
    }
  }
  if (!response.tool_calls.empty() && defaulted) response.finish_reason = FinishReason::ToolCall;
  if (const Value* usage = root->get("usage"); usage && usage->is_object()) {
    const ValueMap& u = usage->object_unchecked();
    response.usage.prompt_tokens = token_count(u.get("prompt_tokens")).value_or(0);
    response.usage.completion_tokens = token_count(u.get("completion_tokens")).value_or(0);
    response.usage.total_tokens = token_count(u.get("total_tokens")).value_or(0);
  }
  return response;
}

// response.usage cannot tell a real 0 from a missing or bad count, so the report carries that
// verdict separately. A bad usage block sets a reason but does not fail the call.
std::expected<std::pair<LlmResponse, UsageReport>, MorvelError> OpenAiWire::parse_response_with_usage(
    std::string_view body, const RequestRecord& record) {
  auto response = parse_response(body);
  if (!response) return std::unexpected(response.error());
  auto parsed = core::read_json_value(body);
  if (!parsed) return std::unexpected(json_failure(parsed.error()));
  UsageReport report;
  report.record = record;
  const ValueMap* root = parsed->as_object();
  const Value* usage = root ? root->get("usage") : nullptr;
  if (usage == nullptr) {
    report.reason = UsageReport::Reason::Absent;
  } else if (!usage->is_object()) {
    report.reason = UsageReport::Reason::Malformed;
  } else {
    const ValueMap& u = usage->object_unchecked();
    std::optional<std::uint64_t> counts[3];
    bool malformed = false, missing = false;
    const char* keys[3] = {"prompt_tokens", "completion_tokens", "total_tokens"};
    for (int i = 0; i < 3; ++i) {
      const Value* v = u.get(keys[i]);
      if (v == nullptr) {
        missing = true;
        continue;
      }
      counts[i] = token_count(v);
      if (!counts[i]) malformed = true;
    }
    // A bad count outranks a missing one: prompt_tokens of -1 with the other keys absent is
    // Malformed, not Incomplete. That is why the loop goes on after a missing key.
    if (malformed) {
      report.reason = UsageReport::Reason::Malformed;
    } else if (missing) {
      report.reason = UsageReport::Reason::Incomplete;
    } else {
      std::uint64_t sum = 0;
      // Counts of 12 and 30 are reported with a total of 42 but are Malformed with 50. The
      // overflow result is tested too, since a wrapped sum could happen to equal the stated total.
      if (__builtin_add_overflow(*counts[0], *counts[1], &sum) || sum != *counts[2]) {
        report.reason = UsageReport::Reason::Malformed;
      } else {
        report.reported = true;
        report.usage = {*counts[0], *counts[1], *counts[2]};
      }
    }
  }
  return std::pair{std::move(*response), report};
}

// The closing [DONE] mark, other event lines, broken JSON and deltas without text all give the
// same empty result, so a caller cannot detect the end of the stream from it. An empty content
// string is returned as an empty string.
std::optional<std::string> OpenAiWire::parse_stream_line(std::string_view line) {
  if (line.size() <= 5 || !line.starts_with("data: ")) return std::nullopt;
  std::string_view rest = line.substr(6);
  if (utf8::trim_white_space(rest) == "[DONE]") return std::nullopt;
  auto parsed = core::read_json_value(rest);
  if (!parsed) return std::nullopt;
  const ValueMap* root = parsed->as_object();
  const Value* choices = root ? root->get("choices") : nullptr;
  if (!choices || !choices->is_array() || choices->array_unchecked().empty()) return std::nullopt;
  const ValueMap* choice = choices->array_unchecked().front().as_object();
  const Value* delta = choice ? choice->get("delta") : nullptr;
  const ValueMap* d = delta ? delta->as_object() : nullptr;
  const Value* content = d ? d->get("content") : nullptr;
  if (!content || !content->is_string()) return std::nullopt;
  return std::string(*content->as_str());
}

}  // namespace rudivir::morvel
