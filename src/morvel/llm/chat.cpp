/*
 * Renders chat records as the JSON that OpenAI, Anthropic and Gemini take, and holds small rules
 * the senders share: enum texts, token sums, model-family limits and the check on names bound for
 * a URL. The functions keep no state between calls. Turns are stored and read back through the
 * record layer, using the traits in chat_records.h, and not through the provider renderings.
 */
#include "morvel/llm/chat.h"

#include <fmt/format.h>

#include <cmath>

#include "core/float_format.h"
#include "core/json.h"
#include "core/record.h"
#include "core/record_codecs.h"
#include "core/log.h"
#include "morvel/llm/chat_records.h"


namespace rudivir::morvel {

std::string conversation_turn_to_json(const ConversationTurn& turn) { return core::record_to_json(turn); }

std::expected<ConversationTurn, core::JsonError> conversation_turn_from_json(std::string_view text) {
  return core::record_from_json<ConversationTurn>(text);
}

using core::Value;
using core::ValueArray;
using core::ValueMap;

std::string_view role_value(MessageRole role) noexcept {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
  }
  // Reached only by a value that is none of the enumerators, for instance one cast from a number.
  return "user";
}

std::optional<MessageRole> parse_message_role(std::string_view text) noexcept {
  if (text == "system") return MessageRole::System;
  if (text == "user") return MessageRole::User;
  if (text == "assistant") return MessageRole::Assistant;
  if (text == "tool") return MessageRole::Tool;
  return std::nullopt;
}

namespace {

// Gemini takes images and audio in this same shape, so the MIME type alone tells them apart.
Value inline_data(const std::string& mime, const std::string& data) {
  return Value(ValueMap{{"inlineData", Value(ValueMap{{"mimeType", mime}, {"data", data}})}});
}

}  // namespace

Value openai_content_parts(const std::vector<ContentPart>& parts) {
  ValueArray out;
  out.reserve(parts.size());
  for (const auto& part : parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      out.emplace_back(ValueMap{{"type", "text"}, {"text", text->text}});
    } else if (const auto* image = std::get_if<ImagePart>(&part)) {
      ValueMap url{{"url", "data:" + image->mime_type + ";base64," + image->data_base64}};
      // An unset detail leaves the key out altogether instead of writing null.
      if (image->detail) url.insert("detail", *image->detail);
      out.emplace_back(ValueMap{{"type", "image_url"}, {"image_url", Value(std::move(url))}});
    } else {
      // Text and image are ruled out by now, so std::get cannot throw. A fourth alternative added
      // to ContentPart would land here and make it throw.
      const auto& audio = std::get<AudioPart>(part);
      out.emplace_back(ValueMap{{"type", "input_audio"},
                                {"input_audio", Value(ValueMap{{"data", audio.data_base64}, {"format", audio.format}})}});
    }
  }
  return Value(std::move(out));
}

Value anthropic_content_blocks(const std::vector<ContentPart>& parts) {
  // An audio part adds no block, so the result can be shorter than the input and positions need
  // not line up.
  ValueArray out;
  for (const auto& part : parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      out.emplace_back(ValueMap{{"type", "text"}, {"text", text->text}});
    } else if (const auto* image = std::get_if<ImagePart>(&part)) {
      out.emplace_back(ValueMap{
          {"type", "image"},
          {"source", Value(ValueMap{{"type", "base64"}, {"media_type", image->mime_type}, {"data", image->data_base64}})}});
    }
  }
  return Value(std::move(out));
}

Value gemini_content_parts(const std::vector<ContentPart>& parts) {
  ValueArray out;
  out.reserve(parts.size());
  for (const auto& part : parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      out.emplace_back(ValueMap{{"text", text->text}});
    } else if (const auto* image = std::get_if<ImagePart>(&part)) {
      out.push_back(inline_data(image->mime_type, image->data_base64));
    } else {
      const auto& audio = std::get<AudioPart>(part);
      out.push_back(inline_data(audio.mime_type, audio.data_base64));
    }
  }
  return Value(std::move(out));
}

Value tool_definitions_json(const ToolDefinition& tool) {
  ValueArray required;
  required.reserve(tool.required.size());
  for (const auto& name : tool.required) required.emplace_back(name);
  // The tool is const and the Value needs a map of its own, hence the clone.
  ValueMap parameters{{"type", "object"}, {"properties", Value(tool.properties.clone())},
                      {"required", Value(std::move(required))}};
  ValueMap function{{"name", tool.name}, {"description", tool.description}, {"parameters", Value(std::move(parameters))}};
  return Value(ValueMap{{"type", "function"}, {"function", Value(std::move(function))}});
}

TokenUsage add_usage(const TokenUsage& a, const TokenUsage& b) noexcept {
  // An unsigned sum that wrapped is smaller than either operand: UINT64_MAX + 1 gives 0, which is
  // below x, so the result is pinned to UINT64_MAX.
  auto add = [](std::uint64_t x, std::uint64_t y) { return x + y < x ? UINT64_MAX : x + y; };
  return {add(a.prompt_tokens, b.prompt_tokens), add(a.completion_tokens, b.completion_tokens),
          add(a.total_tokens, b.total_tokens)};
}

std::string_view finish_reason_value(FinishReason reason) noexcept {
  switch (reason) {
    case FinishReason::Continue: return "continue";
    case FinishReason::Stop: return "stop";
    case FinishReason::ToolCall: return "tool_call";
    case FinishReason::MaxIterations: return "max_iterations";
  }
  return "stop";
}

std::expected<FinishReason, std::string> parse_finish_reason(std::string_view text) {
  // Comparing through finish_reason_value() keeps reading and writing in step. A new enumerator
  // must also join this list, or its text is refused.
  for (auto reason : {FinishReason::Continue, FinishReason::Stop, FinishReason::ToolCall, FinishReason::MaxIterations}) {
    if (finish_reason_value(reason) == text) return reason;
  }
  return std::unexpected(fmt::format("unknown finish reason: {}", text));
}

ModelParamRules model_rejects_param(std::string_view model) noexcept {
  // A gpt-5 name is settled first and anywhere in the text: it keeps its sampling fields but needs
  // max_completion_tokens.
  if (model.find("gpt-5") != std::string_view::npos || model.find("gpt5") != std::string_view::npos) {
    return {false, true};
  }
  std::size_t start = 0;
  // Looks at whole segments between '-', '.' and '_'. "o3-mini" yields "o3" and matches; "gpt-4o"
  // yields "gpt" and "4o" and does not. A third character that is a digit also rules a segment
  // out, so "o10" is no match.
  while (start <= model.size()) {
    std::size_t end = model.find_first_of("-._", start);
    if (end == std::string_view::npos) end = model.size();
    std::string_view segment = model.substr(start, end - start);
    if (segment.size() >= 2 && segment[0] == 'o' && (segment[1] == '1' || segment[1] == '3' || segment[1] == '4')) {
      if (segment.size() == 2) return {true, true};
      if (segment[2] < '0' || segment[2] > '9') return {true, true};
    }
    start = end + 1;
  }
  return {};
}

std::optional<Value> finite_sampling_value(std::string_view field, std::string_view model, double value) {
  // JSON has no spelling for NaN or infinity, so such a value cannot be written as a number.
  if (std::isfinite(value)) return Value(value);
  core::log_event(core::LogLevel::Warn, "rudivir_morvel::llm::sampling_finiteness",
                  "morvel.llm.non_finite_sampling_field_dropped",
                  {{"field", field}, {"model", model}, {"value", value}});
  return std::nullopt;
}

std::string value_text(const Value& value) {
  if (auto text = value.as_str()) return std::string(*text);
  return core::to_json(value);
}

std::string name_fingerprint(std::string_view name) {
  // Low half of the 64-bit FNV offset basis. The low 32 bits of a product depend only on the low
  // 32 bits of its factors, so 32-bit arithmetic gives the same digits. An empty name yields
  // "84222325".
  std::uint32_t hash = 0x84222325u;
  for (unsigned char byte : name) {
    hash ^= byte;
    hash *= 0x1b3u;
  }
  return fmt::format("{:08x}", hash);
}

std::string PathSpliceError::message() const {
  if (kind == Kind::Traversal) {
    return fmt::format("value contains a '..' path-traversal segment (len={}, fp={})", length, fingerprint);
  }
  return fmt::format("value failed splice-safety charset check (len={}, fp={})", length, fingerprint);
}

bool has_traversal_segment(std::string_view text) noexcept {
  std::size_t start = 0;
  // With <= the empty segment after a final '/' is visited too. "a/../b" is a match, "a..b" is
  // not, since the segment must equal "..".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::expected<void, PathSpliceError> validate_short_name(std::string_view name) {
  auto allowed = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '@' || c == '_';
  };
  // Length and characters are judged before traversal, so "../a b" is reported as Charset because
  // of its space. '/' is allowed, which lets "org/model" through, while '?', '#' and '%' are not,
  // so a name can neither open a query nor carry an escape.
  bool ok = !name.empty() && name.size() <= 256;
  for (std::size_t i = 0; ok && i < name.size(); ++i) ok = allowed(static_cast<unsigned char>(name[i]));
  if (!ok) return std::unexpected(PathSpliceError{PathSpliceError::Kind::Charset, name.size(), name_fingerprint(name)});
  if (has_traversal_segment(name)) {
    return std::unexpected(PathSpliceError{PathSpliceError::Kind::Traversal, name.size(), name_fingerprint(name)});
  }
  return {};
}

}  // namespace rudivir::morvel
