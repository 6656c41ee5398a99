/*
 * Maps one named operation on pods or deployments to a single HTTP request against the configured
 * Kubernetes API server. The node's settings come from its config and supply the server, an
 * optional token and a fallback namespace. On each run the inputs are checked first, then an
 * ApiCall is filled in with method, path, body and messages, and only then is it sent. A bad input
 * therefore ends the run before any request goes out, and errors from the send are returned
 * unchanged.
 */
#include <fmt/format.h>

#include <utility>

#include "core/json.h"
#include "nodes/edge/edge_api.h"
#include "nodes/edge/edge_nodes.h"
#include "nodes/edge/edge_support.h"

namespace rudivir::nodes::edge {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

constexpr std::string_view kOperations = "list_pods, get_pod, deploy, scale, delete, get_logs";

// Only operation is marked required, because the need for the rest depends on its value; execute
// does the check for name itself. Inside execute the parameter called inputs hides this function.
std::vector<core::ParamDef> inputs() {
  return {
      make_param("operation", ParamType::Kind::String, "Operation: list_pods, get_pod, deploy, scale, delete, get_logs", true),
      make_param("namespace", ParamType::Kind::String, "Kubernetes namespace"),
      make_param("name", ParamType::Kind::String, "Resource name"),
      make_param("replicas", ParamType::Kind::Integer, "Replica count for scale operation"),
      make_param("manifest", ParamType::Kind::Object, "Resource manifest for deploy"),
      make_param("container", ParamType::Kind::String, "Container name for get_logs"),
  };
}

}  // namespace

core::NodeMetadata KubernetesNode::metadata() {
  return edge_metadata(kTypeName, "Kubernetes API operations via HTTP",
                       {summary_param("operation", ParamType::Kind::String, true),
                        summary_param("namespace", ParamType::Kind::String),
                        summary_param("name", ParamType::Kind::String),
                        summary_param("replicas", ParamType::Kind::Integer),
                        summary_param("manifest", ParamType::Kind::Object),
                        summary_param("container", ParamType::Kind::String)},
                       api_summary_outputs(), {"kubernetes", "k8s", "edge", "container"});
}

// Keys missing from the config leave the Settings defaults in place, and no path here returns an
// error. The texts are copied into strings because the node outlives config.
std::expected<std::unique_ptr<core::Node>, NodeError> KubernetesNode::create(ValueMap config) {
  Settings settings;
  if (auto text = optional_string_input(config, "api_server")) settings.api_server = std::string(*text);
  if (auto text = optional_string_input(config, "bearer_token")) settings.bearer_token = std::string(*text);
  if (auto text = optional_string_input(config, "default_namespace")) settings.default_namespace = std::string(*text);
  return std::make_unique<KubernetesNode>(std::move(settings));
}

KubernetesNode::KubernetesNode(Settings settings)
    : LibraryNode(inputs(), api_outputs()), settings_(std::move(settings)) {}

std::expected<ValueMap, NodeError> KubernetesNode::execute(const core::ExecutionContext& /*ctx*/,
                                                           ValueMap inputs) const {
  auto operation = require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  // The namespace from the inputs wins over the configured default. This raw form goes into
  // messages and the JSON body, while URLs use ns_segment.
  const std::string ns(optional_string_input(inputs, "namespace").value_or(settings_.default_namespace));
  const std::string_view op = *operation;
  if (op != "list_pods" && op != "get_pod" && op != "deploy" && op != "scale" && op != "delete" &&
      op != "get_logs") {
    return std::unexpected(unknown_operation(op, kOperations));
  }

  // get_pod, scale, delete and get_logs need a name. Listing covers a whole namespace, and a
  // deployment's name travels inside its manifest. A new operation without a name must be excluded
  // here too, or it will fail on the missing input.
  const bool named = op != "list_pods" && op != "deploy";
  std::string name;
  std::optional<std::string_view> container;
  std::int64_t replicas = 1;
  Value manifest;
  if (named) {
    auto given = require_string_input(inputs, "name");
    if (!given) return std::unexpected(std::move(given.error()));
    name = std::string(*given);
    if (op == "get_logs") container = optional_string_input(inputs, "container");
    if (op == "scale") replicas = integer_or(inputs, "replicas", 1);
  } else if (op == "deploy") {
    if (const Value* given = inputs.get("manifest")) manifest = given->clone();
  }

  // Both values pass through path_segment before they are put between slashes, and a rejected one
  // ends the run here. name_segment stays empty for operations without a name, whose paths do not
  // use it.
  auto ns_segment = path_segment(ns, "namespace");
  if (!ns_segment) return std::unexpected(std::move(ns_segment.error()));
  std::string name_segment;
  if (named) {
    auto segment = path_segment(name, "name");
    if (!segment) return std::unexpected(std::move(segment.error()));
    name_segment = std::move(*segment);
  }

  ApiCall call;
  call.read = ApiCall::Read::Json;
  if (op == "list_pods") {
    call.method = "GET";
    call.path = fmt::format("/api/v1/namespaces/{}/pods", *ns_segment);
    call.message = fmt::format("listed pods in namespace {}", ns);
  } else if (op == "get_pod") {
    call.method = "GET";
    call.path = fmt::format("/api/v1/namespaces/{}/pods/{}", *ns_segment, name_segment);
    call.message = fmt::format("retrieved pod {} in namespace {}", name, ns);
  } else if (op == "get_logs") {
    call.method = "GET";
    call.path = fmt::format("/api/v1/namespaces/{}/pods/{}/log", *ns_segment, name_segment);
    if (container) call.path += "?container=" + query_value(*container);
    // Replaces the Json default set above, since a pod's log is plain text and would not parse.
    call.read = ApiCall::Read::Text;
    call.message = fmt::format("retrieved logs from pod {} in namespace {}", name, ns);
  } else if (op == "deploy") {
    call.method = "POST";
    call.path = fmt::format("/apis/apps/v1/namespaces/{}/deployments", *ns_segment);
    call.json_body = json_text(manifest);
    call.message = fmt::format("deployed to namespace {}", ns);
  } else if (op == "scale") {
    call.method = "PUT";
    call.path = fmt::format("/apis/apps/v1/namespaces/{}/deployments/{}/scale", *ns_segment, name_segment);
    // Members in the order the API documents them.
    std::string body = R"({"apiVersion":"autoscaling/v1","kind":"Scale","metadata":{"name":)";
    core::write_json_string(body, name);
    body += R"(,"namespace":)";
    core::write_json_string(body, ns);
    // Doubled braces are literal braces in fmt, so with replicas 3 this appends
    // },"spec":{"replicas":3}} and closes metadata, spec and the whole object. The name and
    // namespace were written by write_json_string, which keeps quotes in them from breaking the
    // body.
    body += fmt::format(R"(}},"spec":{{"replicas":{}}}}})", replicas);
    call.json_body = std::move(body);
    call.message = fmt::format("scaled {} to {} replicas in namespace {}", name, replicas, ns);
  } else {
    // Only delete gets this far, because the check at the top rejects unknown names. An operation
    // added to that check without its own branch would be sent as a DELETE.
    call.method = "DELETE";
    call.path = fmt::format("/api/v1/namespaces/{}/pods/{}", *ns_segment, name_segment);
    call.message = fmt::format("deleted {} in namespace {}", name, ns);
  }
  const std::string op_name(op);
  // Plain concatenation keeps the {} as literal text, leaving a slot for the error detail, as in
  // "scale request failed: {}".
  call.send_failed = op_name + " request failed: {}";
  call.body_failed = (op == "get_logs" ? "failed to read " : "failed to parse ") + op_name + " response: {}";
  if (settings_.bearer_token) call.headers.push_back({"Authorization", "Bearer " + *settings_.bearer_token});

  // The message is moved out of call only after the request has been made, and it is dropped if
  // the request fails.
  auto response = send_api_call(settings_.api_server, call);
  if (!response) return std::unexpected(std::move(response.error()));
  return api_outputs_of(std::move(*response), std::move(call.message));
}

}  // namespace rudivir::nodes::edge
