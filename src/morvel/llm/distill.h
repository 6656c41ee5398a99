// The model clients of the governed knowledge distiller: its live chat client (with the
// governance gate of real egress), its mock client, its embedding options and the texts
// of its store set-up failures.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/llm/client.h"

namespace rudivir::morvel {

// The live chat client. Refused while the governance-required posture is active unless
// `ungoverned`; with an `api_key` only OpenAI, Anthropic and Google are accepted (their
// preset deployment and a provider override); without one the client comes from the
// environment. The error is the message the Python layer raises as ValueError.
std::expected<LlmClient, std::string> live_distill_client(bool ungoverned, std::optional<std::string> api_key,
                                                          LlmProvider provider, std::optional<std::string> base_url);

// A mock client around a fresh mock provider when `mock`, else the live client.
std::expected<LlmClient, std::string> mock_or_real_client(bool mock, bool ungoverned,
                                                          std::optional<std::string> api_key, LlmProvider provider,
                                                          std::optional<std::string> base_url);

// The embedding options: a mock distiller sends neither key nor base URL.
EmbedRequest distill_embed_request(std::string model, bool mock, const std::optional<std::string>& api_key,
                                   const std::optional<std::string>& base_url, LlmProvider provider);

enum class DistillStoreStep : std::uint8_t { Open, RegisterModels, CreateTables };
// "open store failed: {}", "rag_provenance model registration failed: {}",
// "rag_provenance table create failed: {}".
std::string distill_store_error(DistillStoreStep step, std::string_view error);

}  // namespace rudivir::morvel
