#include "distill/internal/credentials.h"

#include "morvel/llm/client.h"
#include "morvel/llm/redaction.h"

namespace rudivir::distill::internal {
namespace {

void scrub(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
}

}  // namespace

std::string client_error_text(const morvel::LlmClient& client, const morvel::LlmClientError& error,
                              const std::optional<std::string>& request_key) {
  std::string text = morvel::mask_transport_text(error.message());
  for (const auto& [provider, key] : client.api_keys) scrub(text, key);
  for (const auto& d : client.deployments) {
    if (!d.auth) continue;
    if (auto key = d.auth->static_credential()) scrub(text, *key);
  }
  if (request_key) scrub(text, *request_key);
  return text;
}

}  // namespace rudivir::distill::internal
