// How the chat records are read from and written to JSON (agent memory, checkpoints):
// the record layer's traits of the turn and of everything a turn holds.
#pragma once

#include "core/record.h"
#include "core/record_codecs.h"
#include "morvel/llm/chat.h"

namespace rudivir::core {

template <>
struct EnumTraits<morvel::MessageRole> {
  static constexpr std::string_view name = "MessageRole";
  // These texts are the stored form of a role. role_value() and parse_message_role() spell the
  // same four words separately, so a new role has to be added in each place.
  static constexpr std::array variants{std::pair{morvel::MessageRole::System, std::string_view("system")},
                                       std::pair{morvel::MessageRole::User, std::string_view("user")},
                                       std::pair{morvel::MessageRole::Assistant, std::string_view("assistant")},
                                       std::pair{morvel::MessageRole::Tool, std::string_view("tool")}};
};
template <>
struct RecordTraits<morvel::TextPart> {
  static constexpr std::string_view name = "ContentPart::Text";
  // The key is the string literal, not the member's name, so renaming the C++ member leaves stored
  // turns readable while changing the literal does not.
  static constexpr auto fields = std::make_tuple(field("text", &morvel::TextPart::text));
};
template <>
struct RecordTraits<morvel::ImagePart> {
  static constexpr std::string_view name = "ContentPart::Image";
  // detail is the one optional member of the three; the other two are plain strings.
  static constexpr auto fields =
      std::make_tuple(field("mime_type", &morvel::ImagePart::mime_type), field("data_base64", &morvel::ImagePart::data_base64),
                      field("detail", &morvel::ImagePart::detail));
};
template <>
struct RecordTraits<morvel::AudioPart> {
  static constexpr std::string_view name = "ContentPart::Audio";
  static constexpr auto fields = std::make_tuple(field("mime_type", &morvel::AudioPart::mime_type),
                                                 field("format", &morvel::AudioPart::format),
                                                 field("data_base64", &morvel::AudioPart::data_base64));
};
// Describes the variant that holds the three part records above, with the "type" key telling them
// apart.
template <>
struct TaggedTraits<morvel::ContentPart> {
  static constexpr std::string_view name = "ContentPart";
  static constexpr std::string_view tag = "type";
  // Both arrays follow the order of ContentPart's alternatives: text, image, audio. Keep that
  // order when an alternative is added or moved.
  static constexpr std::array<std::string_view, 3> tags{"text", "image", "audio"};
  static constexpr std::array<std::string_view, 3> variant_names{"Text", "Image", "Audio"};
};
template <>
struct RecordTraits<morvel::ToolCallRequest> {
  static constexpr std::string_view name = "ToolCallRequest";
  // Lists what is stored of a call. malformed_arguments is not among the fields, so the stored
  // form holds the argument value but not the reason it could not be read.
  static constexpr auto fields = std::make_tuple(field("id", &morvel::ToolCallRequest::id),
                                                 field("tool_name", &morvel::ToolCallRequest::tool_name),
                                                 field("arguments", &morvel::ToolCallRequest::arguments));
};
template <>
struct RecordTraits<morvel::ToolCallResult> {
  static constexpr std::string_view name = "ToolCallResult";
  // is_error alone goes through field_default; its member initialiser is false, so an ordinary
  // result is the default case.
  static constexpr auto fields = std::make_tuple(
      field("call_id", &morvel::ToolCallResult::call_id), field("tool_name", &morvel::ToolCallResult::tool_name),
      field("content", &morvel::ToolCallResult::content), field_default("is_error", &morvel::ToolCallResult::is_error));
};
template <>
struct RecordTraits<morvel::ToolCallRecord> {
  static constexpr std::string_view name = "ToolCallRecord";
  // result is optional because a call may be recorded before it has been answered.
  static constexpr auto fields =
      std::make_tuple(field("request", &morvel::ToolCallRecord::request), field("result", &morvel::ToolCallRecord::result));
};
template <>
struct RecordTraits<morvel::ConversationTurn> {
  static constexpr std::string_view name = "ConversationTurn";
  // The traits above are reached from here, through content_parts, tool_calls and tool_results.
  // The timestamp goes through Rfc3339Text, as it is kept as text.
  static constexpr auto fields = std::make_tuple(
      field("role", &morvel::ConversationTurn::role), field("content", &morvel::ConversationTurn::content),
      field("content_parts", &morvel::ConversationTurn::content_parts), field("tool_calls", &morvel::ConversationTurn::tool_calls),
      field("tool_results", &morvel::ConversationTurn::tool_results),
      field_with<Rfc3339Text>("timestamp", &morvel::ConversationTurn::timestamp));
};

}  // namespace rudivir::core
