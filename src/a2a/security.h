// What an agent card declares about authentication: named security schemes of
// five kinds, the OAuth flows of an OAuth 2 scheme, and security requirements.
// They only describe what the agent accepts; nothing here applies them.
//
// JSON: a scheme is a wrapper object with one member named after its kind
// ("apiKeySecurityScheme", ...), flows an object with one member named after the
// flow ("authorizationCode", ...). A wrapper (and so its flows) is taken whole as a
// parsed value before it is decoded: the first kind present in the fixed order wins,
// other members are ignored, a repeated member keeps its later value, and an error
// inside is placed at the end of the wrapper. Records inside accept an object or the
// array of their fields in declaration order.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "a2a/internal/sorted_record.h"
#include "core/json_text.h"
#include "core/record.h"

namespace rudivir::a2a {

// Scope name to its description.
using OAuthScopes = std::map<std::string, std::string>;

struct AuthorizationCodeOAuthFlow {
  std::string authorization_url;
  std::string token_url;
  OAuthScopes scopes;
  std::optional<std::string> refresh_url;
  std::optional<bool> pkce_required;
  friend bool operator==(const AuthorizationCodeOAuthFlow&, const AuthorizationCodeOAuthFlow&) = default;
};
struct ClientCredentialsOAuthFlow {
  std::string token_url;
  OAuthScopes scopes;
  std::optional<std::string> refresh_url;
  friend bool operator==(const ClientCredentialsOAuthFlow&, const ClientCredentialsOAuthFlow&) = default;
};
struct DeviceCodeOAuthFlow {
  std::string device_authorization_url;
  std::string token_url;
  OAuthScopes scopes;
  std::optional<std::string> refresh_url;
  friend bool operator==(const DeviceCodeOAuthFlow&, const DeviceCodeOAuthFlow&) = default;
};
struct ImplicitOAuthFlow {
  std::string authorization_url;
  OAuthScopes scopes;
  std::optional<std::string> refresh_url;
  friend bool operator==(const ImplicitOAuthFlow&, const ImplicitOAuthFlow&) = default;
};
struct PasswordOAuthFlow {
  std::string token_url;
  OAuthScopes scopes;
  std::optional<std::string> refresh_url;
  friend bool operator==(const PasswordOAuthFlow&, const PasswordOAuthFlow&) = default;
};

// Exactly one flow.
struct OAuthFlows {
  std::variant<AuthorizationCodeOAuthFlow, ClientCredentialsOAuthFlow, DeviceCodeOAuthFlow, ImplicitOAuthFlow,
               PasswordOAuthFlow>
      flow;
  friend bool operator==(const OAuthFlows&, const OAuthFlows&) = default;
};

struct ApiKeySecurityScheme {
  std::string location;
  std::string name;
  std::optional<std::string> description;
  friend bool operator==(const ApiKeySecurityScheme&, const ApiKeySecurityScheme&) = default;
};
struct HttpAuthSecurityScheme {
  std::string scheme;
  std::optional<std::string> description;
  std::optional<std::string> bearer_format;
  friend bool operator==(const HttpAuthSecurityScheme&, const HttpAuthSecurityScheme&) = default;
};
struct OAuth2SecurityScheme {
  OAuthFlows flows;
  std::optional<std::string> description;
  std::optional<std::string> oauth2_metadata_url;
  friend bool operator==(const OAuth2SecurityScheme&, const OAuth2SecurityScheme&) = default;
};
struct OpenIdConnectSecurityScheme {
  std::string open_id_connect_url;
  std::optional<std::string> description;
  friend bool operator==(const OpenIdConnectSecurityScheme&, const OpenIdConnectSecurityScheme&) = default;
};
struct MutualTlsSecurityScheme {
  std::optional<std::string> description;
  friend bool operator==(const MutualTlsSecurityScheme&, const MutualTlsSecurityScheme&) = default;
};

// Exactly one kind.
struct SecurityScheme {
  std::variant<ApiKeySecurityScheme, HttpAuthSecurityScheme, OAuth2SecurityScheme, OpenIdConnectSecurityScheme,
               MutualTlsSecurityScheme>
      scheme;
  friend bool operator==(const SecurityScheme&, const SecurityScheme&) = default;
};

using SecuritySchemes = std::map<std::string, SecurityScheme>;

// Scheme name to the scopes it needs (empty: none).
using SecurityRequirement = std::map<std::string, std::vector<std::string>>;

// One requirement from a parsed element, flat ({"oauth": ["read"]}) or wrapped
// ({"schemes": {"oauth": ["read"]}} or {"schemes": {"oauth": {"list": ["read"]}}});
// the refusal text otherwise.
std::expected<SecurityRequirement, std::string> read_security_requirement(const core::JsonText& element);

// A "securityRequirements" member: null is absent; otherwise an array of requirements,
// the first refused element failing the whole member. Written as flat objects.
struct SecurityRequirementsCodec {
  static core::JsonResult read(core::JsonReader& r, std::optional<std::vector<SecurityRequirement>>& out);
  static void write(core::JsonWriter& w, const std::optional<std::vector<SecurityRequirement>>& v);
};

}  // namespace rudivir::a2a

namespace rudivir::core {

#define RUDIVIR_A2A_RECORD(T, NAME, ...)                                  \
  template <>                                                             \
  struct RecordTraits<a2a::T> {                                           \
    static constexpr std::string_view name = NAME;                        \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);          \
  };                                                                      \
  template <>                                                             \
  struct JsonCodec<a2a::T> {                                              \
    static JsonResult read(JsonReader& r, a2a::T& out) {                  \
      return read_record(r, out);                                         \
    }                                                                     \
    static void write(JsonWriter& w, const a2a::T& v) {                   \
      a2a::internal::write_record_sorted(w, v);                           \
    }                                                                     \
  };

RUDIVIR_A2A_RECORD(AuthorizationCodeOAuthFlow, "AuthorizationCodeOAuthFlow",
                   field("authorizationUrl", &a2a::AuthorizationCodeOAuthFlow::authorization_url),
                   field("tokenUrl", &a2a::AuthorizationCodeOAuthFlow::token_url),
                   field("scopes", &a2a::AuthorizationCodeOAuthFlow::scopes),
                   field_default("refreshUrl", &a2a::AuthorizationCodeOAuthFlow::refresh_url),
                   field_default("pkceRequired", &a2a::AuthorizationCodeOAuthFlow::pkce_required))
RUDIVIR_A2A_RECORD(ClientCredentialsOAuthFlow, "ClientCredentialsOAuthFlow",
                   field("tokenUrl", &a2a::ClientCredentialsOAuthFlow::token_url),
                   field("scopes", &a2a::ClientCredentialsOAuthFlow::scopes),
                   field_default("refreshUrl", &a2a::ClientCredentialsOAuthFlow::refresh_url))
RUDIVIR_A2A_RECORD(DeviceCodeOAuthFlow, "DeviceCodeOAuthFlow",
                   field("deviceAuthorizationUrl", &a2a::DeviceCodeOAuthFlow::device_authorization_url),
                   field("tokenUrl", &a2a::DeviceCodeOAuthFlow::token_url),
                   field("scopes", &a2a::DeviceCodeOAuthFlow::scopes),
                   field_default("refreshUrl", &a2a::DeviceCodeOAuthFlow::refresh_url))
RUDIVIR_A2A_RECORD(ImplicitOAuthFlow, "ImplicitOAuthFlow",
                   field("authorizationUrl", &a2a::ImplicitOAuthFlow::authorization_url),
                   field("scopes", &a2a::ImplicitOAuthFlow::scopes),
                   field_default("refreshUrl", &a2a::ImplicitOAuthFlow::refresh_url))
RUDIVIR_A2A_RECORD(PasswordOAuthFlow, "PasswordOAuthFlow", field("tokenUrl", &a2a::PasswordOAuthFlow::token_url),
                   field("scopes", &a2a::PasswordOAuthFlow::scopes),
                   field_default("refreshUrl", &a2a::PasswordOAuthFlow::refresh_url))
RUDIVIR_A2A_RECORD(ApiKeySecurityScheme, "ApiKeySecurityScheme",
                   field("location", &a2a::ApiKeySecurityScheme::location),
                   field("name", &a2a::ApiKeySecurityScheme::name),
                   field_default("description", &a2a::ApiKeySecurityScheme::description))
RUDIVIR_A2A_RECORD(HttpAuthSecurityScheme, "HttpAuthSecurityScheme",
                   field("scheme", &a2a::HttpAuthSecurityScheme::scheme),
                   field_default("description", &a2a::HttpAuthSecurityScheme::description),
                   field_default("bearerFormat", &a2a::HttpAuthSecurityScheme::bearer_format))
RUDIVIR_A2A_RECORD(OAuth2SecurityScheme, "OAuth2SecurityScheme", field("flows", &a2a::OAuth2SecurityScheme::flows),
                   field_default("description", &a2a::OAuth2SecurityScheme::description),
                   field_default("oauth2MetadataUrl", &a2a::OAuth2SecurityScheme::oauth2_metadata_url))
RUDIVIR_A2A_RECORD(OpenIdConnectSecurityScheme, "OpenIdConnectSecurityScheme",
                   field("openIdConnectUrl", &a2a::OpenIdConnectSecurityScheme::open_id_connect_url),
                   field_default("description", &a2a::OpenIdConnectSecurityScheme::description))
RUDIVIR_A2A_RECORD(MutualTlsSecurityScheme, "MutualTlsSecurityScheme",
                   field_default("description", &a2a::MutualTlsSecurityScheme::description))

#undef RUDIVIR_A2A_RECORD

template <>
struct JsonCodec<a2a::OAuthFlows> {
  static JsonResult read(JsonReader& r, a2a::OAuthFlows& out);
  static void write(JsonWriter& w, const a2a::OAuthFlows& v);
};
template <>
struct JsonCodec<a2a::SecurityScheme> {
  static JsonResult read(JsonReader& r, a2a::SecurityScheme& out);
  static void write(JsonWriter& w, const a2a::SecurityScheme& v);
};

}  // namespace rudivir::core
