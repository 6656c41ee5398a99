#include <array>
#include <string>
#include <utility>

#include "core/base64url.h"
#include "crypto/random.h"
#include "crypto/sha.h"
#include "nodes/security/auth_nodes.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"
#include "url/form_urlencoded.h"
#include "url/url.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

struct Provider {
  std::string_view name;
  std::string_view auth;      // "{tenant}" stands for the tenant segment
  std::string_view token;
  std::string_view userinfo;
  std::array<std::string_view, 3> scopes;
  std::size_t scope_count;
};

constexpr std::array<Provider, 3> kProviders = {{
    {"github", "https://github.com/login/oauth/authorize", "https://github.com/login/oauth/access_token",
     "https://api.github.com/user", {"read:user", "user:email", ""}, 2},
    {"google", "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
     "https://www.googleapis.com/oauth2/v3/userinfo", {"openid", "profile", "email"}, 3},
    {"azure_ad", "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/token", "https://graph.microsoft.com/v1.0/me",
     {"openid", "profile", "email"}, 3},
}};

std::string with_tenant(std::string_view url, std::string_view tenant) {
  std::string out(url);
  if (const auto at = out.find("{tenant}"); at != std::string::npos) out.replace(at, 8, tenant);
  return out;
}

// A tenant is a directory id or domain; anything that could change the path or end it
// ("/", "?", "#", dot segments) is refused rather than spliced into the URL.
bool tenant_is_plain(std::string_view tenant) {
  if (tenant.empty() || tenant == "." || tenant == "..") return false;
  for (char c : tenant) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, NodeError> random_base64url(std::size_t count) {
  auto bytes = crypto::random_bytes(count);
  if (!bytes) return std::unexpected(NodeError::execution_failed("random generator failed: " + bytes.error().message));
  return core::base64url_encode(*bytes);
}

std::vector<core::ParamDef> sso_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("provider", ParamType::Kind::String, "SSO provider: 'github', 'google', 'azure_ad'", true));
  params.push_back(make_param("client_id", ParamType::Kind::String, "OAuth2 client ID", true));
  params.push_back(make_param("client_secret", ParamType::Kind::String, "OAuth2 client secret"));
  params.push_back(make_param("redirect_uri", ParamType::Kind::String, "Redirect URI for callback", true));
  params.push_back(make_param("scopes", ParamType::array_of(ParamType::Kind::String), "Requested scopes (defaults per provider)"));
  params.push_back(make_param("state", ParamType::Kind::String, "State parameter (auto-generated if not provided)"));
  params.push_back(make_param("tenant", ParamType::Kind::String, "Azure AD tenant ID (default: 'common')"));
  return params;
}

std::vector<core::ParamDef> sso_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("auth_url", ParamType::Kind::String, "Complete authorization URL"));
  params.push_back(make_param("state", ParamType::Kind::String, "State parameter for callback verification"));
  params.push_back(make_param("token_url", ParamType::Kind::String, "Token endpoint URL"));
  params.push_back(make_param("userinfo_url", ParamType::Kind::String, "User info endpoint URL"));
  params.push_back(make_param("provider", ParamType::Kind::String, "Provider name"));
  params.push_back(make_param("code_verifier", ParamType::Kind::String, "PKCE code verifier for token exchange"));
  return params;
}

}  // namespace

std::string form_urlencode(std::string_view text) { return url::form_urlencode(text); }

std::expected<std::string, NodeError> generate_code_verifier() { return random_base64url(32); }

std::expected<std::string, NodeError> generate_state() { return random_base64url(16); }

std::string code_challenge_s256(std::string_view verifier) { return core::base64url_encode(crypto::sha256(verifier)); }

core::NodeMetadata SSONode::metadata() {
  std::vector<core::ParamDef> inputs;
  for (std::string_view name : {"provider", "client_id", "redirect_uri"}) {
    inputs.push_back(make_param(name, ParamType::Kind::String, "", true));
  }
  std::vector<core::ParamDef> outputs;
  for (std::string_view name : {"auth_url", "state", "token_url"}) outputs.push_back(make_param(name, ParamType::Kind::String, ""));
  return library_metadata(kTypeName, "SSO provider configuration for GitHub, Google, and Azure AD", "auth",
                          without_descriptions(std::move(inputs)), without_descriptions(std::move(outputs)),
                          {"auth", "sso", "oauth2", "github", "google", "azure"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> SSONode::create(core::ValueMap) {
  return std::make_unique<SSONode>();
}

SSONode::SSONode() : LibraryNode(sso_inputs(), sso_outputs()) {}

std::expected<core::ValueMap, NodeError> SSONode::execute(const core::ExecutionContext&, core::ValueMap inputs) const {
  auto provider_name = required_text(inputs, "provider");
  if (!provider_name) return std::unexpected(std::move(provider_name.error()));
  auto client_id = required_text(inputs, "client_id");
  if (!client_id) return std::unexpected(std::move(client_id.error()));
  auto redirect_uri = required_text(inputs, "redirect_uri");
  if (!redirect_uri) return std::unexpected(std::move(redirect_uri.error()));
  const core::SharedText* given_tenant = optional_text(inputs, "tenant");
  const std::string_view tenant = given_tenant != nullptr ? given_tenant->view() : "common";
  const Provider* provider = nullptr;
  for (const Provider& p : kProviders) {
    if (p.name == *provider_name) provider = &p;
  }
  if (provider == nullptr) {
    return std::unexpected(
        NodeError::invalid_input("provider", "'github', 'google', or 'azure_ad'", std::string(*provider_name)));
  }
  if (provider->name == "azure_ad" && !tenant_is_plain(tenant)) {
    return std::unexpected(NodeError::invalid_input(
        "tenant", "a tenant id or domain (letters, digits, '.', '-', '_')", std::string(tenant)));
  }
  std::string state;
  if (const core::SharedText* given = optional_text(inputs, "state")) {
    state = std::string(given->view());
  } else {
    auto fresh = generate_state();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    state = std::move(*fresh);
  }
  std::string scope;
  auto add_scope = [&scope](std::string_view s) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  };
  const Value* given_scopes = inputs.get("scopes");
  if (given_scopes != nullptr && given_scopes->as_array()) {
    for (const Value& item : *given_scopes->as_array()) {
      if (const core::SharedText* s = item.as_string()) add_scope(s->view());
    }
  } else {
    for (std::size_t i = 0; i < provider->scope_count; ++i) add_scope(provider->scopes[i]);
  }
  auto verifier = generate_code_verifier();
  if (!verifier) return std::unexpected(std::move(verifier.error()));

  const std::string auth_endpoint = with_tenant(provider->auth, tenant);
  auto parsed = url::parse(auth_endpoint);
  if (!parsed) return std::unexpected(NodeError::execution_failed("failed to parse auth URL: " + parsed.error().message()));
  const std::string challenge = code_challenge_s256(*verifier);
  std::string query;
  for (const auto& [key, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"response_type", "code"},
           {"client_id", *client_id},
           {"redirect_uri", *redirect_uri},
           {"state", state},
           {"scope", scope},
           {"code_challenge", challenge},
           {"code_challenge_method", "S256"}}) {
    if (!query.empty()) query += '&';
    query += form_urlencode(key);
    query += '=';
    query += form_urlencode(value);
  }
  std::string auth_url = parsed->href(true);
  auth_url += '?';
  auth_url += query;

  core::ValueMap outputs;
  outputs.insert("auth_url", Value(auth_url));
  outputs.insert("state", Value(state));
  outputs.insert("token_url", Value(with_tenant(provider->token, tenant)));
  outputs.insert("userinfo_url", Value(std::string(provider->userinfo)));
  outputs.insert("provider", Value(*provider_name));
  outputs.insert("code_verifier", Value(*verifier));
  return outputs;
}

}  // namespace rudivir::nodes::security
