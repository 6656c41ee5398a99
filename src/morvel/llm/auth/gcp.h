// Google credentials: Application Default Credentials discovery and the four Google
// strategies ("gcp_oauth" service-account keys, "gcp_authorized_user" refresh tokens,
// "gcp_workload_identity" federation, "gcp_metadata" the metadata server). Discovery fails
// closed: an unreadable or malformed file or an unknown type is an error, never an
// unauthenticated deployment. No error names a path, file content or a secret.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/llm/auth/token_cache.h"
#include "morvel/llm/deployment.h"

namespace rudivir::morvel::auth {

inline constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
// Google's token endpoint (override name "google_oauth").
inline constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
// The metadata server's token URL (override name "gcp_metadata").
inline constexpr std::string_view kGcpMetadataTokenUrl =
    "http://metadata.google.internal/computeMetadata/v1/instance/service-accounts/default/token";

// GOOGLE_APPLICATION_CREDENTIALS names a credential file (read now, once); unset or empty
// gives the metadata-server strategy, which makes no request until the first mint.
std::expected<std::shared_ptr<const AuthStrategy>, AuthStrategyError> gcp_auth_from_env(AuthClocks clocks = {});
// The strategy of the credential file at `path`, read once now (a regular file of at most
// 1 MiB of UTF-8; anything else is NoCredential "gcp_adc").
std::expected<std::shared_ptr<const AuthStrategy>, AuthStrategyError> gcp_auth_from_file(const std::string& path,
                                                                                         AuthClocks clocks = {});
// The strategy a credential file's text describes, by its "type".
std::expected<std::shared_ptr<const AuthStrategy>, AuthStrategyError> gcp_auth_from_json(std::string_view text,
                                                                                         AuthClocks clocks = {});

// The JWT-bearer assertion of a service-account key at `now`: RS256 over iss, scope, aud,
// exp (iat + 3600, saturating) and iat, headed typ, alg and the key id when there is one.
// Failure is the mint's fingerprint: "abe9fbea" (clock before the epoch), "bf0145ab" (no
// usable RSA key), "0076bc59" (signing failed).
std::expected<std::string, std::string_view> service_account_assertion(std::string_view private_key_pem,
                                                                       std::optional<std::string_view> kid,
                                                                       std::string_view client_email,
                                                                       std::string_view scope,
                                                                       std::string_view audience,
                                                                       std::chrono::system_clock::time_point now);

// The text an unsupported credential type is named by: the type itself when it is 1 to 64
// bytes of [a-z_], else "<non-canonical:XXXXXXXX>" with its fingerprint.
std::string safe_credential_type(std::string_view type);

// "access_token"
std::string default_subject_token_field_name();

// The subject token in `body`: the trimmed text (no field name), or the named member of a
// JSON object, which must be a non-empty string.
std::expected<std::string, AuthStrategyError> extract_subject_token(std::string_view body,
                                                                    const std::optional<std::string>& field_name);

}  // namespace rudivir::morvel::auth
