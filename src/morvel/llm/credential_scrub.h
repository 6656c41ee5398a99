// A client's error text as it may be logged or shown: the credentials the client holds
// (its keys, a deployment's static credential, the request's own key, user-info and key
// parameters of URLs) never appear in it, even when a provider echoes them back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rudivir::morvel {

class LlmClient;

std::string scrub_client_credentials(const LlmClient& client, std::string_view text,
                                     const std::optional<std::string>& request_key = std::nullopt);

}  // namespace rudivir::morvel
