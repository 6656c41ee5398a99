#include "morvel/llm/error.h"

#include <fmt/format.h>

#include "core/float_format.h"

namespace rudivir::morvel {

namespace {

std::string float_text(double value) {
  std::string out;
  core::append_display_float(out, value);
  return out;
}

}  // namespace

std::string LlmClientError::message() const {
  switch (kind) {
    case Kind::Http: return fmt::format("HTTP error: {}", text);
    case Kind::ApiError: return fmt::format("API error from {}: {} - {}", text, number, detail);
    case Kind::MissingApiKey: return fmt::format("missing API key for provider: {}", text);
    case Kind::InvalidApiKey:
      return fmt::format("per-request api_key contains a control character or non-ASCII byte (len={})", number);
    case Kind::UnsupportedProvider: return fmt::format("unsupported provider for model: {}", text);
    case Kind::UnsupportedContent:
      return fmt::format("provider {} cannot send {} content; the request was not sent", text, detail);
    case Kind::Deserialization: return fmt::format("deserialization error: {}", text);
    case Kind::NoKeysConfigured:
      return "no API keys configured; set OPENAI_API_KEY, ANTHROPIC_API_KEY, or GOOGLE_API_KEY";
    case Kind::SsrfBlocked: return fmt::format("SSRF blocked: {}", text);
    case Kind::Governance: return text;
    case Kind::NonFiniteSampling:
      return fmt::format("sampling field '{}' must be finite, got {}", text, float_text(value));
    case Kind::RetriesExhausted: return fmt::format("retries exhausted after {} attempts: {}", number, text);
    case Kind::Timeout:
      return fmt::format(
          "request timed out after {} attempt(s); each attempt was capped at this client's per-request "
          "timeout of {}s. This is a local deadline of the client, not a network failure: raise it with "
          "LlmClient(timeout_secs=...) from Python or with the client's time-out setting natively; "
          "max_retries bounds the attempts. Last transport error: {}",
          number, float_text(value), text);
    case Kind::PresetRequiresModel:
      return fmt::format("deployment preset '{}' requires a model id but none was set", text);
    case Kind::ModelIdRejected: return fmt::format("model id rejected before URL path splice: {}", text);
    case Kind::Auth: return fmt::format("auth error: {}", text);
    case Kind::BedrockPreset: return fmt::format("bedrock preset error: {}", text);
    case Kind::FromEnv: return fmt::format("from_env error: {}", text);
  }
  return text;
}

std::string_view kind_name(LlmClientError::Kind kind) noexcept {
  static constexpr std::string_view kNames[] = {
      "Http",           "ApiError",          "MissingApiKey",   "InvalidApiKey",   "UnsupportedProvider",
      "UnsupportedContent", "Deserialization", "NoKeysConfigured", "SsrfBlocked",   "Governance",
      "NonFiniteSampling", "RetriesExhausted", "Timeout",         "PresetRequiresModel", "ModelIdRejected",
      "Auth",           "BedrockPreset",     "FromEnv",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

std::string MorvelError::message() const {
  switch (kind) {
    case Kind::Serialization: return fmt::format("serialization error: {}", text);
    case Kind::Configuration: return fmt::format("configuration error: {}", text);
    case Kind::Memory: return fmt::format("memory error: {}", text);
  }
  return text;
}

}  // namespace rudivir::morvel
