// Deployments the environment selects: a deployment URI in RUDIVIR_LLM_DEPLOYMENT, or a
// provider name in LLM_PROVIDER or RUDIVIR_LLM_PROVIDER whose preset is built from that
// provider's own variables. Secrets come only from variables; a caller-chosen variable
// name or a refused value appears in an error only as its fingerprint.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/llm/cloud_presets.h"
#include "morvel/llm/deployment.h"
#include "morvel/llm/presets.h"

namespace rudivir::morvel {

struct FromEnvError {
  enum class Kind : std::uint8_t {
    UnsupportedScheme,
    NotSelectable,
    GrammarViolation,
    InvalidPresetName,
    InvalidApiKeyEnv,
    MissingEnv,
    ApiKeyEnvUnset,
    HostRejected,
    Credential,
    Preset,
    Endpoint,
  };
  Kind kind = Kind::UnsupportedScheme;
  // UnsupportedScheme: the scheme as shown; NotSelectable: the provider name;
  // GrammarViolation: the canonical scheme; InvalidPresetName, InvalidApiKeyEnv,
  // ApiKeyEnvUnset: the fingerprint; MissingEnv: the variable; HostRejected: the check
  // message.
  std::string text;
  std::string detail;  // GrammarViolation
  std::optional<PresetError> cause;  // Credential (its AuthStrategyError), Preset, Endpoint

  std::string message() const;
};

// The text an unsupported scheme is shown as: itself when it is 1 to 32 ASCII letters,
// digits or "_" led by a letter, else "<non-canonical:{fingerprint}>" (a pasted key or
// URL never reaches an error).
std::string shown_scheme(std::string_view scheme);

// ^[A-Z][A-Z0-9_]*$, else InvalidApiKeyEnv with the name's fingerprint.
std::expected<void, FromEnvError> check_env_var_name(std::string_view name);
// ^[a-z][a-z0-9_]{0,31}$, else InvalidPresetName with the name's fingerprint.
std::expected<void, FromEnvError> check_preset_name(std::string_view name);

// "groq://{model}", "openai_compatible://{host}/{path}?api_key_env={NAME}",
// "azure_openai://{resource}/{deployment}", "vertex_*://{project}/{region}/{model}",
// "vertex_endpoint://{project}/{region}/{endpoint_id}/{model}", "bedrock_*://{region}/{model}".
std::expected<LlmDeployment, FromEnvError> deployment_from_uri(std::string_view uri);

// The deployment a provider name selects, built from that provider's variables.
std::expected<LlmDeployment, FromEnvError> deployment_from_selector(std::string_view name);

enum class DeploymentMode : std::uint8_t { Uri, Selector };
// "uri" or "selector".
std::string_view deployment_mode_name(DeploymentMode mode) noexcept;

struct EnvDeployment {
  LlmDeployment deployment;
  DeploymentMode mode = DeploymentMode::Selector;
};

// RUDIVIR_LLM_DEPLOYMENT, else LLM_PROVIDER, else RUDIVIR_LLM_PROVIDER; the first variable
// set decides alone. Nothing when none is set.
std::expected<std::optional<EnvDeployment>, FromEnvError> deployment_from_env();

// The warning that a legacy key of the same wire protocol is set beside an environment
// deployment, which stays in force.
void warn_legacy_and_deployment_both_configured(std::string_view wire_protocol);

}  // namespace rudivir::morvel
