/*
 * Masks the text with mask_transport_text, then replaces exact occurrences of the client's keys,
 * static deployment credentials and the request key.
 */
#include "morvel/llm/credential_scrub.h"

#include "morvel/llm/client.h"
#include "morvel/llm/redaction.h"

namespace rudivir::morvel {
namespace {

void scrub(std::string& text, std::string_view secret) {
  // An empty needle would match at every position and insert "***" without end.
  if (secret.empty()) return;
  // Resuming at + 3 skips the mask just written, so a secret of "*" cannot match inside it.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
}

}  // namespace

std::string scrub_client_credentials(const LlmClient& client, std::string_view text,
                                     const std::optional<std::string>& request_key) {
  std::string out = mask_transport_text(text);
  for (const auto& [provider, key] : client.api_keys) scrub(out, key);
  for (const auto& d : client.deployments) {
    if (!d.auth) continue;
    if (auto key = d.auth->static_credential()) scrub(out, *key);
  }
  if (request_key) scrub(out, *request_key);
  return out;
}

}  // namespace rudivir::morvel
