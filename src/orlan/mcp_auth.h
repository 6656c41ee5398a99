// Authentication of MCP requests from their Authorization header: a bearer token tried
// against each configured method in turn (API keys, then a JWT shared secret).
//
//   McpAuthenticator auth(true, {McpAuthMethod::api_keys({"k1"}), McpAuthMethod::jwt(secret)});
//   auto result = auth.authenticate("Bearer k1");   // method "api_key"
#pragma once

#include "mcp/server/caller.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rudivir::orlan {

// The shortest HMAC secret an MCP "jwt" method may be configured with.
inline constexpr std::size_t kMcpJwtMinSecretBytes = 32;

struct McpAuthMethod {
  struct ApiKey {
    std::vector<std::string> keys;
  };
  struct Jwt {
    std::string secret;
    std::optional<std::string> issuer;
    std::optional<std::string> audience;
  };
  std::variant<ApiKey, Jwt> method;

  static McpAuthMethod api_keys(std::vector<std::string> keys) { return {ApiKey{std::move(keys)}}; }
  static McpAuthMethod jwt(std::string secret, std::optional<std::string> issuer = std::nullopt,
                           std::optional<std::string> audience = std::nullopt) {
    return {Jwt{std::move(secret), std::move(issuer), std::move(audience)}};
  }
};

struct McpAuthResult {
  bool authenticated = true;
  std::optional<std::string> identity;
  std::optional<std::string> method;  // "api_key" or "jwt"
  std::vector<std::string> permissions;
  std::optional<std::string> tenant_id;
  std::optional<std::string> clearance;
};

struct McpAuthError {
  enum class Kind : std::uint8_t { MissingHeader, InvalidFormat, AllMethodsFailed };
  Kind kind;
  std::string text;  // InvalidFormat: "expected Bearer token format" or "empty bearer token"
  friend bool operator==(const McpAuthError&, const McpAuthError&) = default;
};

// The caller a validated MCP JWT names.
struct McpTokenCaller {
  std::string subject;  // the token's sub as written
  std::vector<std::string> permissions;
  std::optional<std::string> tenant_id;
  std::optional<std::string> clearance;
};

// Validates an HS256 token under the shared secret (one shorter than 32 bytes accepts nothing)
// through the platform's JWT layer: signature, exp (60 s leeway), nbf, a sub, and when
// configured an iss that must be present and equal and an aud (a string, or an array) that
// must name the audience. Without a configured issuer a token naming one is refused.
std::expected<McpTokenCaller, std::string> validate_mcp_token(std::string_view token, std::string_view secret,
                                                              const std::optional<std::string>& issuer,
                                                              const std::optional<std::string>& audience);

class McpAuthenticator {
 public:
  // Built disabled with methods configured, it logs one warning: every request will pass.
  McpAuthenticator(bool enabled, std::vector<McpAuthMethod> methods);

  bool is_enabled() const noexcept { return enabled_; }
  void disable() noexcept { enabled_ = false; }
  const std::vector<McpAuthMethod>& methods() const noexcept { return methods_; }

  std::expected<McpAuthResult, McpAuthError> authenticate(std::optional<std::string_view> header) const;

 private:
  bool enabled_;
  std::vector<McpAuthMethod> methods_;
};

// The calling identity of an MCP request: nothing without an authenticator, on failure,
// or when the success names no identity (API key, authentication disabled).
struct McpCaller {
  std::string identity;
  std::vector<std::string> permissions;
  std::optional<std::string> tenant_id;
  std::optional<std::string> clearance;
};
// The verified caller of an MCP request: only a valid JWT of a configured "jwt" method
// yields one; no authenticator, any failure, or a success without identity yields none.
struct McpAuth {
  static std::optional<mcp::CallerIdentity> verified_caller(const McpAuthenticator* authenticator,
                                                            std::optional<std::string_view> header);
  // As verified_caller, but credentials that were presented and refused are the error; no
  // header is no caller.
  static std::expected<std::optional<mcp::CallerIdentity>, McpAuthError> checked_caller(
      const McpAuthenticator* authenticator, std::optional<std::string_view> header);
  static std::expected<McpTokenCaller, std::string> validate_jwt(std::string_view token, std::string_view secret,
                                                                 const std::optional<std::string>& issuer,
                                                                 const std::optional<std::string>& audience) {
    return validate_mcp_token(token, secret, issuer, audience);
  }
};

std::optional<McpCaller> mcp_caller_from_header(const McpAuthenticator* authenticator,
                                                std::optional<std::string_view> header);

}  // namespace rudivir::orlan
