// The request bodies and response readers of the three provider families
// (OpenAI-compatible chat completions, Anthropic messages, Google generateContent),
// their stream-line readers, and the switch a deployment's wire protocol selects.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/deployment.h"
#include "morvel/llm/error.h"

namespace rudivir::morvel {

// Which request and attempt a usage verdict belongs to.
struct RequestRecord {
  std::array<std::uint8_t, 16> request_id{};
  std::uint32_t attempt = 0;
};

struct UsageReport {
  enum class Reason : std::uint8_t { Absent = 0, Incomplete = 1, Malformed = 2 };
  bool reported = false;
  TokenUsage usage;  // when reported
  Reason reason = Reason::Absent;
  RequestRecord record;
};

struct OpenAiWire {
  static core::Value build_request(const ChatRequest& request, ReasoningMode mode, bool use_max_completion_tokens);
  static core::Value request_body(const ChatRequest& request);
  static std::expected<LlmResponse, MorvelError> parse_response(std::string_view body);
  static std::expected<std::pair<LlmResponse, UsageReport>, MorvelError> parse_response_with_usage(
      std::string_view body, const RequestRecord& record);
  static std::optional<std::string> parse_stream_line(std::string_view line);
};

bool is_o_series_model(std::string_view model) noexcept;

enum class AnthropicCloud : std::uint8_t { Direct, Bedrock, Vertex };

struct AnthropicWire {
  static std::vector<std::pair<std::string, std::string>> headers(std::string_view api_key);
  static core::Value build_request(const ChatRequest& request);
  static core::Value cloud_request_body(const ChatRequest& request, AnthropicCloud cloud);
  static std::expected<LlmResponse, MorvelError> parse_response(std::string_view body);
};

// One Anthropic stream event's data: the text of a content_block_delta's text_delta.
std::optional<std::string> anthropic_text_delta(const core::Value& delta);
std::optional<std::string> parse_stream_chunk(std::string_view data);

struct GeminiWire {
  static core::Value build_request(const ChatRequest& request);
  static std::expected<LlmResponse, MorvelError> parse_response(std::string_view body);
  static std::optional<std::string> parse_stream_line(std::string_view line);
};

// The wire-protocol switch of deployments.
core::Value serialize_chat_request(WireProtocol wire, const ChatRequest& request, ReasoningMode mode,
                                   bool use_max_completion_tokens);
std::expected<LlmResponse, std::string> parse_chat_response(WireProtocol wire, std::string_view body);
std::optional<std::string> parse_stream_line(WireProtocol wire, std::string_view line);

// A JSON member that is a non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> token_count(const core::Value* value) noexcept;

}  // namespace rudivir::morvel
