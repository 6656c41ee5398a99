// The errors of the language-model client and of the agent framework, and the conversion
// between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rudivir::morvel {

// The error of every client operation. `text` is the kind's payload; kinds with
// two or three payload items use the extra fields (see message()).
struct LlmClientError {
  enum class Kind : std::uint8_t {
    Http,
    ApiError,
    MissingApiKey,
    InvalidApiKey,
    UnsupportedProvider,
    UnsupportedContent,
    Deserialization,
    NoKeysConfigured,
    SsrfBlocked,
    Governance,
    NonFiniteSampling,
    RetriesExhausted,
    Timeout,
    PresetRequiresModel,
    ModelIdRejected,
    Auth,
    BedrockPreset,
    FromEnv,
  };
  Kind kind = Kind::Http;
  // Http, MissingApiKey, UnsupportedProvider, Deserialization, SsrfBlocked, Governance,
  // PresetRequiresModel, ModelIdRejected, Auth, BedrockPreset, FromEnv: the message.
  // ApiError: the provider or preset; UnsupportedContent: the provider; NonFiniteSampling:
  // the field; RetriesExhausted and Timeout: the last failure.
  std::string text;
  // ApiError: the provider's message; UnsupportedContent: the content kinds.
  std::string detail;
  // ApiError: status; InvalidApiKey: key length; RetriesExhausted, Timeout: attempts.
  std::uint64_t number = 0;
  // NonFiniteSampling: the value; Timeout: the per-attempt limit in seconds.
  double value = 0.0;

  static LlmClientError make(Kind kind, std::string text) { return {kind, std::move(text), {}, 0, 0.0}; }
  static LlmClientError api(std::string provider, std::uint16_t status, std::string message) {
    return {Kind::ApiError, std::move(provider), std::move(message), status, 0.0};
  }
  static LlmClientError invalid_api_key(std::size_t length) { return {Kind::InvalidApiKey, {}, {}, length, 0.0}; }
  static LlmClientError unsupported_content(std::string provider, std::string kinds) {
    return {Kind::UnsupportedContent, std::move(provider), std::move(kinds), 0, 0.0};
  }
  static LlmClientError non_finite(std::string field, double value) {
    return {Kind::NonFiniteSampling, std::move(field), {}, 0, value};
  }
  static LlmClientError retries_exhausted(std::uint64_t attempts, std::string last) {
    return {Kind::RetriesExhausted, std::move(last), {}, attempts, 0.0};
  }
  static LlmClientError timeout(std::uint64_t attempts, double seconds, std::string last) {
    return {Kind::Timeout, std::move(last), {}, attempts, seconds};
  }

  std::string message() const;
  friend bool operator==(const LlmClientError&, const LlmClientError&) = default;
};

// "Http", "ApiError", ...: the kind's name (Python exception attributes, debug dumps).
std::string_view kind_name(LlmClientError::Kind kind) noexcept;

// The error of agent runs, tools, memory and the loop.
struct MorvelError {
  enum class Kind : std::uint8_t {
    LlmApi,
    ProviderDetection,
    ApiKeyNotSet,
    Configuration,
    ToolNotFound,
    ToolExecution,
    MaxIterations,
    Serialization,
    Memory,
    SignatureMismatch,
    Stream,
    Network,
    LlmTimeout,
    RateLimited,
    TaodTimeout,
    CircuitBreakerTripped,
    HookBlocked,
    Other,
  };
  Kind kind = Kind::Serialization;
  // The message; LlmApi, RateLimited: the provider; ProviderDetection: the model;
  // ApiKeyNotSet: the provider; ToolNotFound: the tool; LlmTimeout: the last transport
  // error; CircuitBreakerTripped: the agent.
  std::string text;
  std::string detail;  // LlmApi: the body
  // LlmApi: status; MaxIterations: iterations; LlmTimeout: attempts; TaodTimeout: elapsed ms.
  std::uint64_t number = 0;
  // RateLimited: retry after (s); TaodTimeout: the limit (ms); CircuitBreakerTripped: retry after (ms).
  std::optional<std::uint64_t> limit;
  double seconds = 0.0;  // LlmTimeout: the per-request time-out

  static MorvelError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static MorvelError memory(std::string text) { return {Kind::Memory, std::move(text)}; }
  static MorvelError configuration(std::string text) { return {Kind::Configuration, std::move(text)}; }
  static MorvelError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static MorvelError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static MorvelError llm_api(std::string provider, std::uint16_t status, std::string body) {
    return {Kind::LlmApi, std::move(provider), std::move(body), status};
  }
  static MorvelError llm_timeout(std::uint32_t attempts, double timeout_secs, std::string last_error) {
    return {Kind::LlmTimeout, std::move(last_error), {}, attempts, std::nullopt, timeout_secs};
  }
  static MorvelError rate_limited(std::string provider, std::optional<std::uint64_t> retry_after_secs) {
    return {Kind::RateLimited, std::move(provider), {}, 0, retry_after_secs};
  }
  static MorvelError taod_timeout(std::uint64_t elapsed_ms, std::uint64_t limit_ms) {
    return {Kind::TaodTimeout, {}, {}, elapsed_ms, limit_ms};
  }
  static MorvelError circuit_breaker_tripped(std::string agent, std::optional<std::uint64_t> retry_after_ms) {
    return {Kind::CircuitBreakerTripped, std::move(agent), {}, 0, retry_after_ms};
  }

  // "LLM API error from {}: {} {}", "configuration error: {}", "serialization error: {}", ...
  std::string message() const;
  friend bool operator==(const MorvelError&, const MorvelError&) = default;
};

// The agent framework's name for the same error.
using AgentError = MorvelError;

// The one conversion of a client error into the agent error.
MorvelError to_agent_error(const LlmClientError& error);

}  // namespace rudivir::morvel
