#include "nodes/http/graphql_node.h"

#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "nodes/node_settings.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

std::vector<core::ParamDef> graphql_inputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("query", ParamType::Kind::String,
                              own ? "The GraphQL query or mutation string" : "The GraphQL query or mutation", true));
  params.push_back(make_param("variables", ParamType::Kind::Object,
                              own ? "Variables for the GraphQL query" : "Variables for the query"));
  params.push_back(make_param("operation_name", ParamType::Kind::String, "Named operation to execute"));
  return params;
}

std::vector<core::ParamDef> graphql_outputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("data", ParamType::Kind::Any, "The data field from the GraphQL response"));
  params.push_back(make_param("errors", ParamType::array_of(ParamType::Kind::Any),
                              own ? "The errors array from the GraphQL response" : "GraphQL errors array"));
  params.push_back(make_param("extensions", ParamType::Kind::Any,
                              own ? "The extensions field from the GraphQL response" : "GraphQL extensions field"));
  return params;
}

}  // namespace

core::NodeMetadata GraphQLNode::metadata() {
  return library_metadata(kTypeName, "Executes GraphQL queries and mutations against an endpoint", "http",
                          graphql_inputs(false), graphql_outputs(false), {"http", "graphql", "api"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> GraphQLNode::create(ValueMap config) {
  const Value* endpoint = config.get("endpoint");
  if (endpoint == nullptr || !endpoint->is_string()) return std::unexpected(NodeError::missing_input("endpoint"));
  Settings s;
  s.endpoint = std::string(endpoint->string_unchecked().view());
  auto timeout = read_non_negative(config, "timeout_ms", 30000);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  s.timeout_ms = *timeout;
  if (const Value* v = config.get("auth_credentials"); v != nullptr && v->is_string()) {
    s.credentials = std::string(v->string_unchecked().view());
  }
  std::optional<std::string_view> header_name;
  if (const Value* v = config.get("auth_header_name"); v != nullptr && v->is_string()) {
    header_name = v->string_unchecked().view();
  }
  if (const Value* v = config.get("auth_type"); v != nullptr && v->is_string()) {
    auto auth = parse_auth_kind(v->string_unchecked().view(), header_name);
    if (!auth) return std::unexpected(std::move(auth.error()));
    s.auth = std::move(*auth);
  }
  // The endpoint is the one destination this node talks to; the posture decides
  // whether its name may resolve to an internal address.
  auto allow = read_allow_private_targets(egress_refuses_private(), config);
  if (!allow) return std::unexpected(std::move(allow.error()));
  const bool api_key = s.auth && s.auth->kind == AuthKind::Kind::ApiKey;
  auto client = build_node_client(api_key ? ClientVariant::CredentialGuarded : ClientVariant::Guarded, s.timeout_ms,
                                  *allow);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_unique<GraphQLNode>(std::move(s), std::move(*client));
}

GraphQLNode::GraphQLNode(Settings settings, http::Client client)
    : LibraryNode(graphql_inputs(true), graphql_outputs(true)),
      settings_(std::move(settings)),
      client_(std::move(client)) {}

std::expected<ValueMap, NodeError> GraphQLNode::execute(const core::ExecutionContext& /*ctx*/, ValueMap inputs) const {
  const Value* query = inputs.get("query");
  if (query == nullptr || !query->is_string()) return std::unexpected(NodeError::missing_input("query"));
  ValueMap payload;
  payload.insert("query", *query);
  const Value* variables = inputs.get("variables");
  payload.insert("variables", variables != nullptr && variables->is_object() ? *variables : Value());
  if (const Value* name = inputs.get("operation_name"); name != nullptr && name->is_string()) {
    payload.insert("operationName", *name);
  }
  http::Request request{"POST", settings_.endpoint, {{"content-type", "application/json"}}, core::to_json(payload), {}};
  if (settings_.auth && settings_.credentials) apply_auth(request, *settings_.auth, *settings_.credentials);

  auto response = client_.send(request);
  if (!response) {
    return std::unexpected(NodeError::execution_failed(fmt::format(
        "GraphQL request to {} failed: {}", masked_url(settings_.endpoint), client_error_text(response.error()))));
  }
  auto parsed = core::read_json_value(decode_body_text(response->body));
  if (!parsed) {
    return std::unexpected(NodeError::execution_failed(fmt::format(
        "GraphQL response is not valid JSON (status {}): {}", response->status, parsed.error().to_string())));
  }
  ValueMap outputs;
  if (!parsed->is_object() || parsed->object_unchecked().empty()) {
    outputs.insert("data", Value());
    return outputs;
  }
  ValueMap& envelope = parsed->object_unchecked();
  const Value* data = envelope.get("data");
  const bool no_data = data == nullptr || data->is_null();
  outputs.insert("data", data != nullptr ? *data : Value());
  if (const Value* errors = envelope.get("errors")) {
    if (no_data) return std::unexpected(NodeError::execution_failed(fmt::format("GraphQL errors: {}", core::to_json(*errors))));
    outputs.insert("errors", *errors);
  }
  if (const Value* extensions = envelope.get("extensions")) outputs.insert("extensions", *extensions);
  return outputs;
}

}  // namespace rudivir::nodes
