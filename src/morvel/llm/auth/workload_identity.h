// Google workload identity federation ("gcp_workload_identity"): a subject token the
// workload holds (a file or a local URL) exchanged at the security token service, then
// optionally traded for a service-account token by impersonation.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "morvel/llm/auth/token_cache.h"
#include "morvel/llm/deployment.h"

namespace rudivir::morvel::auth {

// The strategy an "external_account" credential file describes; refuses a missing member
// (NoCredential) and an executable source (UnsupportedConfiguration).
std::expected<std::shared_ptr<const AuthStrategy>, AuthStrategyError> parse_external_account(std::string_view text,
                                                                                             AuthClocks clocks);

}  // namespace rudivir::morvel::auth
