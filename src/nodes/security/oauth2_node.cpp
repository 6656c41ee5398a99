/*
 * Runs the OAuth2 authorization code flow with PKCE in two separate runs, chosen by the mode
 * input. The authorize run builds the URL to redirect to and returns it with the state and code
 * verifier; it sends no token request. The exchange run posts the returned code and the verifier
 * to the token endpoint and copies the token fields out of the JSON reply. The node stores neither
 * value between runs, so the caller must keep the verifier and pass it back as an input. Exchange
 * does not read state, which leaves comparing it on the callback to the caller.
 */
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "http/status.h"
#include "nodes/http/http_support.h"
#include "nodes/node_settings.h"
#include "nodes/security/auth_nodes.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"
#include "url/url.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// Only client_id and redirect_uri are flagged as required, because both modes read them. The
// inputs that one mode needs are checked when that mode runs, for example token_url in execute and
// auth_url in authorize.
std::vector<core::ParamDef> oauth2_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("mode", ParamType::Kind::String, "'authorize' (default) or 'exchange'"));
  params.push_back(make_param("client_id", ParamType::Kind::String, "OAuth2 client ID", true));
  params.push_back(make_param("auth_url", ParamType::Kind::String, "Authorization endpoint URL"));
  params.push_back(make_param("redirect_uri", ParamType::Kind::String, "Redirect URI", true));
  params.push_back(make_param("scopes", ParamType::array_of(ParamType::Kind::String), "Requested scopes"));
  params.push_back(make_param("state", ParamType::Kind::String, "State parameter (auto-generated if not provided)"));
  params.push_back(make_param("code", ParamType::Kind::String, "Authorization code (exchange mode)"));
  params.push_back(make_param("code_verifier", ParamType::Kind::String, "PKCE code verifier (exchange mode)"));
  params.push_back(make_param("token_url", ParamType::Kind::String, "Token endpoint URL (exchange mode)"));
  params.push_back(make_param("client_secret", ParamType::Kind::String, "Client secret (exchange mode)"));
  params.push_back(allow_private_targets_param());
  return params;
}

// The list joins the results of both modes, so a run fills just its own part: authorize sets
// auth_url, code_verifier and state, and exchange sets those token fields that the reply contains.
std::vector<core::ParamDef> oauth2_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("auth_url", ParamType::Kind::String, "Complete authorization URL to redirect to"));
  params.push_back(make_param("code_verifier", ParamType::Kind::String, "PKCE code verifier to store for exchange step"));
  params.push_back(make_param("state", ParamType::Kind::String, "State parameter to verify on callback"));
  params.push_back(make_param("access_token", ParamType::Kind::String, "Access token (exchange mode)"));
  params.push_back(make_param("refresh_token", ParamType::Kind::String, "Refresh token if provided (exchange mode)"));
  params.push_back(make_param("expires_in", ParamType::Kind::Integer, "Token expiry in seconds (exchange mode)"));
  params.push_back(make_param("token_type", ParamType::Kind::String, "Token type, usually 'Bearer' (exchange mode)"));
  return params;
}

// Builds the authorization query and the token request body alike. The separator is written only
// when text is already there, so "a=1" plus the pair state, x becomes "a=1&state=x", while an
// empty string becomes "state=x". Key and value are encoded separately, which keeps an '&' or '='
// inside a value from being read as structure.
void append_pair(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query += '&';
  query += form_urlencode(key);
  query += '=';
  query += form_urlencode(value);
}

std::expected<core::ValueMap, NodeError> authorize(const core::ValueMap& inputs, std::string_view client_id,
                                                   std::string_view redirect_uri) {
  // Declared as optional in the inputs, but this mode cannot go on without it, so its absence is
  // an error here.
  auto auth_url = required_text(inputs, "auth_url");
  if (!auth_url) return std::unexpected(std::move(auth_url.error()));
  std::string state;
  // A state given by the caller is used unchanged. Otherwise one is generated, and a generator
  // failure ends the run instead of producing a URL without state.
  if (const core::SharedText* given = optional_text(inputs, "state")) {
    state = std::string(given->view());
  } else {
    auto generated = generate_state();
    if (!generated) return std::unexpected(std::move(generated.error()));
    state = std::move(*generated);
  }
  // A new verifier is made on each authorize run. Only the challenge derived from it goes into the
  // URL; the verifier itself leaves through the outputs, so the token endpoint can later match the
  // two.
  auto verifier = generate_code_verifier();
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  const std::string challenge = code_challenge_s256(*verifier);
  std::string scope;
  // Scopes are joined with single spaces in the order given, and items that are not strings are
  // skipped: ["read", 5, "write"] gives "read write". A missing or non-array input leaves scope
  // empty, and the parameter is then omitted from the URL.
  if (const Value* scopes = inputs.get("scopes"); scopes != nullptr && scopes->is_array()) {
    for (const Value& item : scopes->array_unchecked()) {
      if (!item.is_string()) continue;
      if (!scope.empty()) scope += ' ';
      scope += item.string_unchecked().view();
    }
  }
  auto parsed = url::parse(*auth_url);
  if (!parsed) return std::unexpected(NodeError::invalid_input("auth_url", "valid URL", parsed.error().message()));
  // Starts from the query already present in auth_url, so provider-specific parameters survive.
  // With "tenant=a" the result begins "tenant=a&response_type=code".
  std::string query = parsed->query.value_or("");
  append_pair(query, "response_type", "code");
  append_pair(query, "client_id", client_id);
  append_pair(query, "redirect_uri", redirect_uri);
  append_pair(query, "state", state);
  append_pair(query, "code_challenge", challenge);
  append_pair(query, "code_challenge_method", "S256");
  if (!scope.empty()) append_pair(query, "scope", scope);
  parsed->query = std::move(query);
  core::ValueMap out;
  out.insert("auth_url", Value(parsed->href()));
  // Moving the verifier and state is fine only at this point, after the challenge has been
  // computed and the query has copied the state.
  out.insert("code_verifier", Value(std::move(*verifier)));
  out.insert("state", Value(std::move(state)));
  return out;
}

}  // namespace

// Lists the parameters a second time instead of calling oauth2_inputs and oauth2_outputs, so a
// change to a name, kind or required flag has to be made in both places. The allow_private_targets
// parameter appears only in the instance list. The empty descriptions are placeholders that
// without_descriptions removes.
core::NodeMetadata OAuth2Node::metadata() {
  std::vector<core::ParamDef> inputs;
  inputs.push_back(make_param("mode", ParamType::Kind::String, ""));
  inputs.push_back(make_param("client_id", ParamType::Kind::String, "", true));
  for (std::string_view name : {"auth_url"}) inputs.push_back(make_param(name, ParamType::Kind::String, ""));
  inputs.push_back(make_param("redirect_uri", ParamType::Kind::String, "", true));
  inputs.push_back(make_param("scopes", ParamType::array_of(ParamType::Kind::String), ""));
  for (std::string_view name : {"state", "code", "code_verifier", "token_url", "client_secret"})
    inputs.push_back(make_param(name, ParamType::Kind::String, ""));
  std::vector<core::ParamDef> outputs;
  for (std::string_view name : {"auth_url", "code_verifier", "state", "access_token", "refresh_token"})
    outputs.push_back(make_param(name, ParamType::Kind::String, ""));
  outputs.push_back(make_param("expires_in", ParamType::Kind::Integer, ""));
  outputs.push_back(make_param("token_type", ParamType::Kind::String, ""));
  return library_metadata(kTypeName, "OAuth2 authorization code flow with PKCE (RFC 7636)", "auth",
                          without_descriptions(std::move(inputs)), without_descriptions(std::move(outputs)),
                          {"auth", "oauth2", "pkce", "security"});
}

// Settles the private-target setting once, from the config, and refuses to build the node when
// that setting cannot be read. Later runs use the stored value.
std::expected<std::unique_ptr<core::Node>, NodeError> OAuth2Node::create(core::ValueMap config) {
  auto allow = read_allow_private_targets(egress_refuses_private(), config);
  if (!allow) return std::unexpected(std::move(allow.error()));
  return std::make_unique<OAuth2Node>(*allow);
}

OAuth2Node::OAuth2Node(bool allow_private_targets)
    : LibraryNode(oauth2_inputs(), oauth2_outputs()), allow_private_targets_(allow_private_targets) {}

std::expected<core::ValueMap, NodeError> OAuth2Node::execute(const core::ExecutionContext&,
                                                             core::ValueMap inputs) const {
  // An absent mode means authorize.
  std::string mode = "authorize";
  if (const core::SharedText* given = optional_text(inputs, "mode")) mode = std::string(given->view());
  auto client_id = required_text(inputs, "client_id");
  if (!client_id) return std::unexpected(std::move(client_id.error()));
  auto redirect_uri = required_text(inputs, "redirect_uri");
  if (!redirect_uri) return std::unexpected(std::move(redirect_uri.error()));
  // This check follows the two shared inputs, so a run with both a missing client_id and an
  // unknown mode reports client_id. Past the next return, mode can only be exchange.
  if (mode != "authorize" && mode != "exchange")
    return std::unexpected(NodeError::invalid_input("mode", "'authorize' or 'exchange'", mode));
  if (mode == "authorize") return authorize(inputs, *client_id, *redirect_uri);

  auto code = required_text(inputs, "code");
  if (!code) return std::unexpected(std::move(code.error()));
  auto verifier = required_text(inputs, "code_verifier");
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  auto token_url = required_text(inputs, "token_url");
  if (!token_url) return std::unexpected(std::move(token_url.error()));
  // The token URL is checked before a client is built or a secret is put into a body. The same
  // setting is passed to the client below, so both apply one policy.
  if (auto ok = validate_egress_url(*token_url, "token_url", allow_private_targets_); !ok)
    return std::unexpected(std::move(ok.error()));
  std::string_view secret;
  if (const core::SharedText* given = optional_text(inputs, "client_secret")) secret = given->view();
  auto client = build_node_client(ClientVariant::Guarded, 30000, allow_private_targets_);
  if (!client) return std::unexpected(std::move(client.error()));

  std::string body;
  // The redirect_uri must be the same one used in the authorize run, since OAuth2 servers compare
  // them. The raw verifier is sent here, not the challenge.
  append_pair(body, "grant_type", "authorization_code");
  append_pair(body, "code", *code);
  append_pair(body, "redirect_uri", *redirect_uri);
  append_pair(body, "client_id", *client_id);
  append_pair(body, "client_secret", secret);
  append_pair(body, "code_verifier", *verifier);
  rudivir::http::Request request =
      rudivir::http::Request::post(std::string(*token_url), std::move(body), "application/x-www-form-urlencoded");
  auto response = client->send(request);
  // Covers the case where no response arrived at all; a response with an error status is handled
  // next.
  if (!response)
    return std::unexpected(
        NodeError::execution_failed("token exchange request failed: " + client_error_text(response.error())));
  // Only 200 to 299 counts as success, so a 302 that reaches this point is an error too. The
  // decoded body goes into the message because providers usually explain the refusal there.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(NodeError::execution_failed(fmt::format("token exchange failed with status {}: {}",
                                                                   rudivir::http::status_line_text(response->status),
                                                                   decode_body_text(response->body))));
  auto parsed = core::read_json_value(response->body);
  if (!parsed)
    return std::unexpected(NodeError::execution_failed("failed to parse token response: " + parsed.error().to_string()));
  core::ValueMap out;
  // A field that is missing or has another type is left out instead of failing the run: an
  // expires_in sent as the string "3600" is dropped. JSON that is not an object gives an empty
  // result, so callers must check that access_token is present.
  if (const core::ValueMap* object = parsed->as_object()) {
    for (std::string_view key : {"access_token", "refresh_token", "token_type"}) {
      if (const Value* v = object->get(key); v != nullptr && v->is_string()) out.insert(std::string(key), *v);
    }
    if (const Value* v = object->get("expires_in"); v != nullptr && v->is_integer()) out.insert("expires_in", *v);
  }
  return out;
}

}  // namespace rudivir::nodes::security
