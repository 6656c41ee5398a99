// The records of one chat call (request, conversation turns, tool calls, response,
// usage), the content parts of a turn, the OpenAI model-family rules, the
// finiteness rule of sampling values and the checks on names spliced into URLs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/timestamp.h"
#include "core/value.h"
#include "morvel/llm/provider.h"

namespace rudivir::morvel {

enum class MessageRole : std::uint8_t { System, User, Assistant, Tool };
// "system", "user", "assistant", "tool".
std::string_view role_value(MessageRole role) noexcept;
std::optional<MessageRole> parse_message_role(std::string_view text) noexcept;

struct TextPart {
  std::string text;
};
struct ImagePart {
  std::string mime_type;
  std::string data_base64;
  std::optional<std::string> detail;
};
struct AudioPart {
  std::string mime_type;
  std::string format;
  std::string data_base64;
};
using ContentPart = std::variant<TextPart, ImagePart, AudioPart>;

// The three provider renderings of a part list.
core::Value openai_content_parts(const std::vector<ContentPart>& parts);
core::Value anthropic_content_blocks(const std::vector<ContentPart>& parts);
core::Value gemini_content_parts(const std::vector<ContentPart>& parts);

struct ToolCallRequest {
  std::string id;
  std::string tool_name;
  core::Value arguments;
  // Set when the provider's argument text was not valid JSON: why it could not be read.
  // `arguments` then holds that text as it came, and the call is answered to the model as a
  // failed call, never made.
  std::optional<std::string> malformed_arguments;
  friend bool operator==(const ToolCallRequest&, const ToolCallRequest&) = default;
};

struct ToolCallResult {
  std::string call_id;
  std::string tool_name;
  core::Value content;
  bool is_error = false;
};
// The same record under the name the agent core uses.
using ToolResult = ToolCallResult;

struct ToolCallRecord {
  ToolCallRequest request;
  std::optional<ToolCallResult> result;
};

struct ConversationTurn {
  MessageRole role = MessageRole::User;
  std::string content;
  std::optional<std::vector<ContentPart>> content_parts;
  std::optional<std::vector<ToolCallRecord>> tool_calls;
  std::optional<std::vector<ToolCallResult>> tool_results;
  core::Timestamp timestamp;

  static ConversationTurn text(MessageRole role, std::string content) {
    ConversationTurn turn;
    turn.role = role;
    turn.content = std::move(content);
    turn.timestamp = core::Timestamp::now();
    return turn;
  }
};

// The stored form of a turn (agent memory, checkpoints): "role", "content" and an RFC 3339
// "timestamp" are required; "content_parts" (each {"type": "text"|"image"|"audio", ...}),
// "tool_calls" and "tool_results" are optional; a repeated key is refused.
std::string conversation_turn_to_json(const ConversationTurn& turn);
std::expected<ConversationTurn, core::JsonError> conversation_turn_from_json(std::string_view text);

// A tool as the agent core's registry describes it to a model.
struct ToolDefinition {
  std::string name;
  std::string description;
  core::ValueMap properties;
  std::vector<std::string> required;
};

// {"type":"function","function":{"name","description","parameters":{"type":"object",
// "properties":{...},"required":[...]}}}.
core::Value tool_definitions_json(const ToolDefinition& tool);

struct ResponseFormat {
  enum class Kind : std::uint8_t { JsonObject, JsonSchema };
  Kind kind = Kind::JsonObject;
  std::string name;
  core::Value schema;
  bool strict = false;
};

struct ToolChoice {
  enum class Kind : std::uint8_t { Auto, None, Required, Function };
  Kind kind = Kind::Auto;
  std::string function;
};

struct ChatRequest {
  std::optional<double> temperature;
  std::optional<std::int64_t> seed;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  std::string model;
  std::vector<ConversationTurn> messages;
  std::optional<std::string> system_prompt;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<ResponseFormat> response_format;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> n;
  std::optional<std::uint32_t> top_k;
  std::optional<std::map<std::string, std::int32_t>> logit_bias;
};

struct TokenUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Field by field; each count saturates rather than wraps.
TokenUsage add_usage(const TokenUsage& a, const TokenUsage& b) noexcept;

enum class FinishReason : std::uint8_t { Continue, Stop, ToolCall, MaxIterations };
// "continue", "stop", "tool_call", "max_iterations".
std::string_view finish_reason_value(FinishReason reason) noexcept;
// Only the four value texts; otherwise "unknown finish reason: {}".
std::expected<FinishReason, std::string> parse_finish_reason(std::string_view text);

struct LlmResponse {
  std::string content;
  std::vector<ToolCallRequest> tool_calls;
  TokenUsage usage;
  FinishReason finish_reason = FinishReason::Stop;

  bool has_tool_calls() const noexcept { return !tool_calls.empty(); }
};

struct ModelParamRules {
  bool drops_sampling = false;
  bool needs_max_completion_tokens = false;
  friend bool operator==(const ModelParamRules&, const ModelParamRules&) = default;
};
// The OpenAI model-family classification: reasoning ("o1", "o3-mini", ...) and gpt-5 models.
ModelParamRules model_rejects_param(std::string_view model) noexcept;

// The value as a JSON number when finite; otherwise nothing, after the warning
// "morvel.llm.non_finite_sampling_field_dropped".
std::optional<core::Value> finite_sampling_value(std::string_view field, std::string_view model, double value);

// The text written for a tool result or tool-call arguments: a String as its text,
// anything else as compact JSON.
std::string value_text(const core::Value& value);

// The low 32 bits of the 64-bit FNV-1a hash, as 8 lower-case hexadecimal digits.
std::string name_fingerprint(std::string_view name);

// A value refused before it is spliced into a URL path: only its byte length and fingerprint.
struct PathSpliceError {
  enum class Kind : std::uint8_t { Charset, Traversal };
  Kind kind = Kind::Charset;
  std::size_t length = 0;
  std::string fingerprint;
  // "value failed splice-safety charset check (len={}, fp={})" or
  // "value contains a '..' path-traversal segment (len={}, fp={})".
  std::string message() const;
  friend bool operator==(const PathSpliceError&, const PathSpliceError&) = default;
};

// True when a "/"-separated segment of the text (empty segments kept) is exactly "..".
bool has_traversal_segment(std::string_view text) noexcept;

// 1 to 256 bytes of [A-Za-z0-9-./:@_] and no ".." segment.
std::expected<void, PathSpliceError> validate_short_name(std::string_view name);

}  // namespace rudivir::morvel
