/*
 * Turns the error structs of the language-model client and of the agent framework into readable
 * text, and converts the first into the second. Both structs are flat: a kind plus a few shared
 * fields whose meaning changes with the kind, so a case here must read the same fields that the
 * struct's builder functions fill. The conversion picks an agent kind and then decides whether to
 * carry the bare payload or the text already rendered by the client error's message().
 */
#include "morvel/llm/error.h"

#include <fmt/format.h>

#include "core/float_format.h"
#include "morvel/llm/redaction.h"

namespace rudivir::morvel {

namespace {

// The core formatter appends to a string it is given, so a fresh one is passed in. The non-finite
// sampling value and both time-out limits are rendered this way.
std::string float_text(double value) {
  std::string out;
  core::append_display_float(out, value);
  return out;
}

}  // namespace

// The switch has no default and every enumerator returns, so the final return is reached only by a
// value outside the enumeration. A new kind needs its own case, or its text appears without any
// prefix.
std::string LlmClientError::message() const {
  switch (kind) {
    case Kind::Http: return fmt::format("HTTP error: {}", text);
    case Kind::ApiError: return fmt::format("API error from {}: {} - {}", text, number, detail);
    case Kind::MissingApiKey: return fmt::format("missing API key for provider: {}", text);
    // Just the key's length is available here: invalid_api_key() stores no part of the key, so the
    // message cannot repeat it.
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
          "request timed out after {} attempt(s); each attempt was capped at this client's per-request timeout of "
          "{}s. This is a LOCAL deadline enforced by the Rudivir LLM client, NOT a network failure: raise it with "
          "LlmClient(timeout_secs=...) in Python or LlmClient::with_timeout(..) in C++, and set max_retries to "
          "bound the attempts. Last transport error: {}",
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

// The enumerator's numeric value is the index into the table, so the names must stay in the order
// of Kind. Timeout, for example, has the value 12 and picks the thirteenth name. The index is not
// range-checked; a kind added in the middle of the enum must be added at the same place here.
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
    case Kind::LlmApi: return fmt::format("LLM API error from {}: {} {}", text, number, detail);
    case Kind::ProviderDetection: return fmt::format("LLM provider detection failed for model '{}': unknown prefix", text);
    case Kind::ApiKeyNotSet: return fmt::format("API key not set: {}", text);
    case Kind::Configuration: return fmt::format("configuration error: {}", text);
    case Kind::ToolNotFound: return fmt::format("tool not found: {}", text);
    case Kind::ToolExecution: return fmt::format("tool execution error: {}", text);
    case Kind::MaxIterations: return fmt::format("max iterations reached: {}", number);
    case Kind::Serialization: return fmt::format("serialization error: {}", text);
    case Kind::Memory: return fmt::format("memory error: {}", text);
    case Kind::SignatureMismatch: return fmt::format("signature mismatch: {}", text);
    case Kind::Stream: return fmt::format("stream error: {}", text);
    case Kind::Network: return fmt::format("network error: {}", text);
    case Kind::LlmTimeout:
      return fmt::format(
          "LLM request timed out after {} attempt(s), each capped at the client-side per-request timeout of {}s. "
          "This is a LOCAL deadline, NOT a network failure: raise it with LlmClient(timeout_secs=...) / "
          "LlmClient::with_timeout(..). Note this is SEPARATE from the TAOD loop timeout (TaodConfig.timeout_secs), "
          "which does not bound a single HTTP request. Last transport error: {}",
          number, float_text(seconds), text);
    case Kind::RateLimited:
      // The test is for presence, not for a non-zero value: a limit of 0 still prints "retry after
      // 0s", while an absent one drops the clause.
      if (limit) return fmt::format("rate limited by {} (retry after {}s)", text, *limit);
      return fmt::format("rate limited by {}", text);
    case Kind::TaodTimeout: return fmt::format("TAOD loop timed out after {}ms (limit: {}ms)", number, limit.value_or(0));
    case Kind::CircuitBreakerTripped:
      if (limit) return fmt::format("circuit breaker tripped for agent '{}', retry after {}ms", text, *limit);
      return fmt::format("circuit breaker tripped for agent '{}'", text);
    case Kind::HookBlocked: return fmt::format("hook blocked execution: {}", text);
    case Kind::Other: return text;
  }
  return text;
}

// Agent kinds add their own prefix when rendered, so passing on error.message() gives two prefixes
// and passing on error.text gives one. A missing key for "openai" thus reads "API key not set:
// openai" after conversion.
MorvelError to_agent_error(const LlmClientError& error) {
  using K = LlmClientError::Kind;
  switch (error.kind) {
    // Transport texts may name URLs with credentials or key parameters.
    case K::Http: return MorvelError::network(mask_transport_text(error.text));
    // The narrowing loses nothing for errors built by api(), which takes the status as a 16-bit
    // number.
    case K::ApiError: return MorvelError::llm_api(error.text, static_cast<std::uint16_t>(error.number), error.detail);
    case K::MissingApiKey: return {MorvelError::Kind::ApiKeyNotSet, error.text};
    case K::UnsupportedProvider: return {MorvelError::Kind::ProviderDetection, error.text};
    case K::Deserialization: return MorvelError::serialization(error.text);
    case K::Governance: return MorvelError::other(error.text);
    // network() holds a text and no count, so the rendered message is passed to keep the number of
    // attempts: "network error: retries exhausted after 3 attempts: ...".
    case K::RetriesExhausted: return MorvelError::network(error.message());
    case K::Timeout:
      return MorvelError::llm_timeout(static_cast<std::uint32_t>(error.number), error.value, error.text);
    // The carried message alone, without the client's own prefix.
    case K::SsrfBlocked:
    case K::ModelIdRejected:
    case K::Auth:
    case K::BedrockPreset:
    case K::FromEnv: return MorvelError::configuration(error.text);
    // The kinds from here on keep what matters outside `text`, or have wording that exists only in
    // message(). InvalidApiKey has an empty text and its length in `number`, so passing error.text
    // would yield a bare "configuration error: ".
    case K::InvalidApiKey:
    case K::UnsupportedContent:
    case K::NoKeysConfigured:
    case K::NonFiniteSampling:
    case K::PresetRequiresModel: return MorvelError::configuration(error.message());
  }
  return MorvelError::other(error.message());
}

}  // namespace rudivir::morvel
