#include "morvel/llm/chat.h"

#include <fmt/format.h>

#include <cmath>

#include "core/float_format.h"
#include "core/json.h"
#include "core/log.h"

namespace rudivir::morvel {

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
  return "user";
}

std::optional<MessageRole> parse_message_role(std::string_view text) noexcept {
  if (text == "system") return MessageRole::System;
  if (text == "user") return MessageRole::User;
  if (text == "assistant") return MessageRole::Assistant;
  if (text == "tool") return MessageRole::Tool;
  return std::nullopt;
}

Value content_part_to_value(const ContentPart& part) {
  ValueMap map;
  if (const auto* text = std::get_if<TextPart>(&part)) {
    map.insert("type", "text");
    map.insert("text", text->text);
  } else if (const auto* image = std::get_if<ImagePart>(&part)) {
    map.insert("type", "image");
    map.insert("mime_type", image->mime_type);
    map.insert("data_base64", image->data_base64);
    if (image->detail) map.insert("detail", *image->detail);
  } else {
    const auto& audio = std::get<AudioPart>(part);
    map.insert("type", "audio");
    map.insert("mime_type", audio.mime_type);
    map.insert("format", audio.format);
    map.insert("data_base64", audio.data_base64);
  }
  return Value(std::move(map));
}

std::expected<ContentPart, std::string> content_part_from_value(const Value& value) {
  const ValueMap* map = value.as_object();
  if (map == nullptr) return std::unexpected("invalid type: expected a content part object");
  auto field = [&](std::string_view key) -> std::expected<std::string, std::string> {
    const Value* v = map->get(key);
    if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
    auto s = v->as_str();
    if (!s) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    return std::string(*s);
  };
  auto type = field("type");
  if (!type) return std::unexpected(type.error());
  if (*type == "text") {
    auto text = field("text");
    if (!text) return std::unexpected(text.error());
    return TextPart{std::move(*text)};
  }
  if (*type == "image") {
    auto mime = field("mime_type");
    if (!mime) return std::unexpected(mime.error());
    auto data = field("data_base64");
    if (!data) return std::unexpected(data.error());
    ImagePart image{std::move(*mime), std::move(*data), std::nullopt};
    if (map->contains("detail")) {
      auto detail = field("detail");
      if (!detail) return std::unexpected(detail.error());
      image.detail = std::move(*detail);
    }
    return image;
  }
  if (*type == "audio") {
    auto mime = field("mime_type");
    if (!mime) return std::unexpected(mime.error());
    auto format = field("format");
    if (!format) return std::unexpected(format.error());
    auto data = field("data_base64");
    if (!data) return std::unexpected(data.error());
    return AudioPart{std::move(*mime), std::move(*format), std::move(*data)};
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `text`, `image`, `audio`", *type));
}

namespace {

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
      if (image->detail) url.insert("detail", *image->detail);
      out.emplace_back(ValueMap{{"type", "image_url"}, {"image_url", Value(std::move(url))}});
    } else {
      const auto& audio = std::get<AudioPart>(part);
      out.emplace_back(ValueMap{{"type", "input_audio"},
                                {"input_audio", Value(ValueMap{{"data", audio.data_base64}, {"format", audio.format}})}});
    }
  }
  return Value(std::move(out));
}

Value anthropic_content_blocks(const std::vector<ContentPart>& parts) {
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
  ValueMap parameters{{"type", "object"}, {"properties", Value(tool.properties.clone())},
                      {"required", Value(std::move(required))}};
  ValueMap function{{"name", tool.name}, {"description", tool.description}, {"parameters", Value(std::move(parameters))}};
  return Value(ValueMap{{"type", "function"}, {"function", Value(std::move(function))}});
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
  for (auto reason : {FinishReason::Continue, FinishReason::Stop, FinishReason::ToolCall, FinishReason::MaxIterations}) {
    if (finish_reason_value(reason) == text) return reason;
  }
  return std::unexpected(fmt::format("unknown finish reason: {}", text));
}

ModelParamRules model_rejects_param(std::string_view model) noexcept {
  if (model.find("gpt-5") != std::string_view::npos || model.find("gpt5") != std::string_view::npos) {
    return {false, true};
  }
  std::size_t start = 0;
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
  std::uint32_t hash = 0x84222325u;
  for (unsigned char byte : name) {
    hash ^= byte;
    hash *= 0x1b3u;
  }
  return fmt::format("{:08x}", hash);
}

std::expected<void, std::string> validate_short_name(std::string_view name) {
  auto allowed = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '@' || c == '_';
  };
  bool ok = !name.empty() && name.size() <= 256;
  for (std::size_t i = 0; ok && i < name.size(); ++i) ok = allowed(static_cast<unsigned char>(name[i]));
  if (!ok) {
    return std::unexpected(fmt::format("value failed splice-safety charset check (len={}, fp={})", name.size(),
                                       name_fingerprint(name)));
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") {
      return std::unexpected(fmt::format("value contains a '..' path-traversal segment (len={}, fp={})", name.size(),
                                         name_fingerprint(name)));
    }
    start = end + 1;
  }
  return {};
}

}  // namespace rudivir::morvel
