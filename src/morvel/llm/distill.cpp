/*
 * Decides which model client the distiller runs on and prepares its embedding options and store
 * error texts. A request for a client first splits on mock or live; the live path passes the
 * governance gate, then builds the client either from an explicit key or from the environment.
 * Failures come back as finished message strings, so callers can pass them on unchanged. The
 * functions hold no state between calls.
 */
#include "morvel/llm/distill.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/governance_posture.h"
#include "morvel/llm/presets.h"

namespace rudivir::morvel {

namespace {

constexpr std::string_view kSite = "GovernedDistiller(...)";

constexpr std::string_view kDistillRemedies =
    "Remedies on the constructor you called (GovernedDistiller(...)): (1) pass\n"
    "distill_responses=[...] to build the DETERMINISTIC engine, whose mock clients make no real\n"
    "egress; or (2) pass ungoverned=True to opt this path out of governance. NOTE: the\n"
    "GovernedDistiller role_address kwarg routes the CONFIRM-LEDGER governance action, NOT\n"
    "egress — supplying it does NOT satisfy this posture.";

}  // namespace

std::expected<LlmClient, std::string> live_distill_client(bool ungoverned, std::optional<std::string> api_key,
                                                          LlmProvider provider, std::optional<std::string> base_url) {
  // The gate runs before any client is built, so a refused call touches neither the key nor the
  // environment. Passing `ungoverned` short-circuits the posture check.
  if (!ungoverned && core::is_governance_required()) {
    return std::unexpected(fmt::format(
        "A bare un-governed real-egress client was constructed while the {}\nposture is active — a direct model call "
        "must not bypass governance unless explicitly\nallowed. {}",
        core::kGovernanceRequiredEnv, kDistillRemedies));
  }
  core::warn_governance_opt_out(ungoverned, kSite);
  LlmClient client;
  if (api_key) {
    LlmDeployment deployment;
    // The presets read `*api_key` here, before it is moved into `api_keys` below; swapping the two
    // steps would build the deployment from a moved-from string.
    switch (provider) {
      case LlmProvider::OpenAi: deployment = openai_preset(*api_key); break;
      case LlmProvider::Anthropic: deployment = anthropic_preset(*api_key); break;
      case LlmProvider::Google: deployment = google_preset(*api_key); break;
      default:
        return std::unexpected(fmt::format(
            "explicit api_key injection is supported for openai/anthropic/google (got {}); for other providers set "
            "the provider env key (e.g. MISTRAL_API_KEY / RUDIVIR_LLM_PROVIDER) and omit api_key",
            debug_name(provider)));
    }
    client.api_keys.insert_or_assign(provider, std::move(*api_key));
    // Deployments are matched by preset name: an existing entry is overwritten in place and keeps
    // its position, otherwise the new one goes to the end.
    auto same = std::find_if(client.deployments.begin(), client.deployments.end(),
                             [&](const LlmDeployment& d) { return d.preset == deployment.preset; });
    if (same != client.deployments.end()) {
      *same = std::move(deployment);
    } else {
      client.deployments.push_back(std::move(deployment));
    }
    if (base_url) client.base_urls.insert_or_assign(provider, std::move(*base_url));
    client.provider_override = provider;
  } else {
    auto from_env = LlmClient::from_env();
    if (!from_env) {
      return std::unexpected(fmt::format(
          "no LLM credentials configured for the live distill path: {}. Set OPENAI_API_KEY / RUDIVIR_LLM_PROVIDER (or "
          "pass api_key=/base_url=/provider=), or supply distill_responses=[...] for a deterministic (mock) engine",
          from_env.error().message()));
    }
    client = std::move(*from_env);
    // On the environment path `provider` serves just as the key for this base URL; unlike the
    // explicit-key path, `provider_override` is not set here.
    if (base_url) client.base_urls.insert_or_assign(provider, std::move(*base_url));
  }
  client.apply_pool_settings();
  return client;
}

std::expected<LlmClient, std::string> mock_or_real_client(bool mock, bool ungoverned,
                                                          std::optional<std::string> api_key, LlmProvider provider,
                                                          std::optional<std::string> base_url) {
  // Mock clients return before the governance gate and its opt-out warning; the key, provider and
  // base URL are ignored.
  if (mock) return LlmClient::with_mock(std::make_shared<MockLlmProvider>());
  return live_distill_client(ungoverned, std::move(api_key), provider, std::move(base_url));
}

EmbedRequest distill_embed_request(std::string model, bool mock, const std::optional<std::string>& api_key,
                                   const std::optional<std::string>& base_url, LlmProvider provider) {
  EmbedRequest request;
  request.provider = provider;
  request.model = std::move(model);
  // Model and provider are filled in for both modes; a mock leaves the key and base URL at the
  // request's defaults.
  if (!mock) {
    request.api_key = api_key;
    request.base_url = base_url;
  }
  return request;
}

std::string distill_store_error(DistillStoreStep step, std::string_view error) {
  switch (step) {
    case DistillStoreStep::Open: return fmt::format("open store failed: {}", error);
    case DistillStoreStep::RegisterModels: return fmt::format("rag_provenance model registration failed: {}", error);
    case DistillStoreStep::CreateTables: return fmt::format("rag_provenance table create failed: {}", error);
  }
  // Reached just for a value outside the enumerators, since the cases above all return; the error
  // text then passes through without a prefix.
  return std::string(error);
}

}  // namespace rudivir::morvel
