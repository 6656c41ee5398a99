/*
 * Turns a model client's error into text fit to show by passing its message through the credential
 * scrubber, along with the request's own key if given.
 */
#include "distill/internal/credentials.h"

#include "morvel/llm/client.h"
#include "morvel/llm/credential_scrub.h"

namespace rudivir::distill::internal {

std::string client_error_text(const morvel::LlmClient& client, const morvel::LlmClientError& error,
                              const std::optional<std::string>& request_key) {
  return morvel::scrub_client_credentials(client, error.message(), request_key);
}

}  // namespace rudivir::distill::internal
