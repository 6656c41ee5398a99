// AWS Signature Version 4 in header form: the "aws_sigv4" credential strategy signs each
// request as it is about to be sent (canonical request, string to sign with
// AWS4-HMAC-SHA256, the date/region/service/aws4_request key chain).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "morvel/llm/deployment.h"

namespace rudivir::morvel::auth {

// The signer's label for the credentials it is given.
inline constexpr std::string_view kCredentialsProviderName = "rudivir-morvel-llm-deployment";

// Static IAM credentials; the secret key and session token are wiped when released.
struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;

  AwsCredentials() = default;
  AwsCredentials(std::string id, std::string secret, std::optional<std::string> token = std::nullopt)
      : access_key_id(std::move(id)), secret_access_key(std::move(secret)), session_token(std::move(token)) {}
  AwsCredentials(const AwsCredentials&) = delete;
  AwsCredentials& operator=(const AwsCredentials&) = delete;
  AwsCredentials(AwsCredentials&&) = default;
  AwsCredentials& operator=(AwsCredentials&&) = default;
  ~AwsCredentials();
};

// The headers to append, in order: x-amz-date, authorization and, with a session token,
// x-amz-security-token. Fails with the fingerprint of the refusal: "stream-body" (the
// request is in a state the HTTP layer refuses: a header name or value it cannot send),
// "sigv4-params" (the time or the settings cannot form a scope), "signable-request"
// (method, URL or a header value the signer cannot read), "sign-failed".
std::expected<std::vector<http::Header>, std::string_view> sigv4_headers(const http::Request& request,
                                                                         std::string_view region,
                                                                         std::string_view service,
                                                                         const AwsCredentials& credentials,
                                                                         std::chrono::system_clock::time_point time);

// The "aws_sigv4" strategy. `wall` replaces the system clock (tests).
std::shared_ptr<const AuthStrategy> aws_sigv4_strategy(
    std::string region, std::string service, AwsCredentials credentials,
    std::function<std::chrono::system_clock::time_point()> wall = {});

}  // namespace rudivir::morvel::auth
