// A model client's error as this library shows it: the credentials the client was given
// (its keys, the request's key, user-info and key parameters of URLs) never reach a
// message, even when a provider echoes them back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rudivir::morvel {
class LlmClient;
struct LlmClientError;
}  // namespace rudivir::morvel

namespace rudivir::distill::internal {

std::string client_error_text(const morvel::LlmClient& client, const morvel::LlmClientError& error,
                              const std::optional<std::string>& request_key = std::nullopt);

}  // namespace rudivir::distill::internal
