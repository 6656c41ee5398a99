// Asking a model for an answer of a known shape: the prompt carries the JSON schema,
// the answer (a leading code fence removed) must read as the expected type, and an
// unreadable answer is asked for again with the reading error in the prompt. A
// refused gate or a failed model call ends the call at once; only reading retries.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/value.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/error.h"
#include "morvel_executor_core/executor_error.h"
#include "morvel_executor_core/plan_records.h"

namespace rudivir::morvel {
class LlmClient;
}

namespace rudivir::morvel_executor_core {

inline constexpr std::int64_t kStructuredCallSeed = 42;

struct StructuredCall {
  std::shared_ptr<const morvel::LlmClient> client;
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::optional<std::string> model;  // the empty name when absent
  core::Value response_schema;
  // When not empty, the schema's pretty text, sent in place of writing response_schema
  // (for callers whose schema is fixed); it must outlive the call.
  std::string_view schema_text;
  // Further attempts after the first: at most retry_limit + 1 model calls.
  std::uint32_t retry_limit = 2;
};

// Any JSON value is accepted, whatever the schema says.
boost::asio::awaitable<std::expected<core::JsonText, ExecutorError>> call_structured_value(StructuredCall call);
// The same answer read straight into a Value (a larger integer than i64 becomes a Float),
// for callers that walk the answer as a Value anyway; reading errors are the same.
boost::asio::awaitable<std::expected<core::Value, ExecutorError>> call_structured_parsed(StructuredCall call);
boost::asio::awaitable<std::expected<RecompositionResult, ExecutorError>> call_structured_recomposition(
    StructuredCall call);
boost::asio::awaitable<std::expected<DesignedAgentSpec, ExecutorError>> call_structured_design(StructuredCall call);

// The request of one attempt: a system turn when given, then the user turn (the prompt,
// the previous reading error when there is one, and the schema), the seed, nothing else.
morvel::ChatRequest structured_request(const StructuredCall& call, std::string_view schema_text,
                                       const std::optional<std::string>& last_error);

// The text to read from a model answer: trimmed, with a fence (``` or ```json) at the
// very start removed up to the closing fence, or to the last fence when the text does
// not end with one.
std::string strip_code_fences(std::string_view answer);

// The client error's text with the credentials of every URL in it masked.
std::string redacted_llm_error(const morvel::LlmClientError& error);

}  // namespace rudivir::morvel_executor_core
