// The chat requests and reply readers of the three provider families the AI nodes speak:
// OpenAI-style chat completions (also Mistral, Cohere and DeepSeek), Anthropic messages
// and Google generateContent. Bodies are Values whose objects write their keys in
// ascending byte order; core::to_json gives the minimal text sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"
#include "nodes/ai/provider.h"

namespace rudivir::nodes::ai {

struct ChatMessage {
  std::string role;
  std::string content;
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // a JSON document
};

struct UsageCounts {
  std::int64_t prompt = 0;
  std::int64_t completion = 0;
  std::int64_t total = 0;
};

struct ChatReply {
  std::string text;
  std::string finish_reason;
  std::vector<ToolCall> tool_calls;
  UsageCounts usage;
};

// A temperature as sent: the number, or null when it is not finite.
core::Value temperature_value(double temperature);

core::Value build_openai_chat_body(std::string_view model, const std::vector<ChatMessage>& messages,
                                   const core::ValueArray& tools, std::optional<double> temperature,
                                   std::optional<std::int64_t> max_tokens);
core::Value build_anthropic_messages_body(std::string_view model, const std::vector<ChatMessage>& messages,
                                          const core::ValueArray& tools, std::optional<double> temperature,
                                          std::optional<std::int64_t> max_tokens);
core::Value build_google_generate_body(const std::vector<ChatMessage>& messages, std::optional<double> temperature,
                                       std::optional<std::int64_t> max_tokens);

// The POST of one chat to the provider's endpoint under `base_url`, the key in the
// provider's header; a key the header cannot carry fails before anything is sent.
std::expected<http::Request, core::NodeError> build_chat_request(AiProvider provider, std::string_view api_key,
                                                                 std::string_view base_url, std::string_view model,
                                                                 const std::vector<ChatMessage>& messages,
                                                                 const core::ValueArray& tools,
                                                                 std::optional<double> temperature,
                                                                 std::optional<std::int64_t> max_tokens);

// Nothing for a system message.
std::optional<core::Value> anthropic_message_json(const ChatMessage& message);
std::optional<core::Value> google_content_json(const ChatMessage& message);
// The system messages' contents joined with line feeds; nothing when there is none.
std::optional<std::string> joined_system_text(const std::vector<ChatMessage>& messages);

// An OpenAI-form tool definition in Anthropic form, or nothing.
std::optional<core::Value> anthropic_tool_json(const core::Value& tool);

std::expected<ChatReply, core::NodeError> parse_openai_reply(const core::Value& reply);
std::expected<ChatReply, core::NodeError> parse_anthropic_reply(const core::Value& reply);
std::expected<ChatReply, core::NodeError> parse_google_reply(const core::Value& reply);
std::optional<ToolCall> parse_openai_tool_call(const core::Value& entry);

// A JSON integer that fits 64 bits signed; 0 for anything else or a missing member.
std::int64_t usage_count(const core::Value* value) noexcept;
UsageCounts parse_openai_usage(const core::Value& usage);
core::Value usage_to_value(const UsageCounts& usage);

// The member of an object value, or null.
const core::Value* member(const core::Value& object, std::string_view key) noexcept;

}  // namespace rudivir::nodes::ai
