// The errors of the language-model client and of the agent framework readers.
#pragma once

#include <cstdint>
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

// The agent framework's reader error, as far as the client uses it.
struct MorvelError {
  enum class Kind : std::uint8_t { Serialization, Configuration, Memory };
  Kind kind = Kind::Serialization;
  std::string text;

  static MorvelError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static MorvelError memory(std::string text) { return {Kind::Memory, std::move(text)}; }
  // "serialization error: {}", "configuration error: {}" or "memory error: {}".
  std::string message() const;
  friend bool operator==(const MorvelError&, const MorvelError&) = default;
};

}  // namespace rudivir::morvel
