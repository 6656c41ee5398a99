#include <fmt/format.h>

#include <utility>

#include "core/base64.h"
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

constexpr std::string_view kOperations = "list_containers, run, stop, remove, inspect, logs";

std::vector<core::ParamDef> inputs() {
  return {
      make_param("operation", ParamType::Kind::String, "Operation: list_containers, run, stop, remove, inspect, logs", true),
      make_param("container_id", ParamType::Kind::String, "Container ID or name"),
      make_param("image", ParamType::Kind::String, "Image name for run operation"),
      make_param("env", ParamType::Kind::Object, "Environment variables for run"),
      make_param("ports", ParamType::Kind::Object, "Port mappings for run"),
      make_param("all", ParamType::Kind::Boolean, "Include stopped containers in list"),
  };
}

// The create request: "Image", then "Env" and "ExposedPorts" when given.
std::string create_body(std::string_view image, const Value* env, const Value* ports) {
  ValueMap body;
  body.insert("Image", Value(image));
  if (env != nullptr) {
    core::ValueArray pairs;
    if (const ValueMap* members = env->as_object()) {
      for (const auto& [key, value] : *members) {
        std::string pair(key.view());
        pair += '=';
        // Members are taken in their JSON form, where bytes are base64 text.
        if (auto text = value.as_str()) {
          pair += *text;
        } else if (const core::SharedBytes* bytes = value.as_bytes()) {
          pair += core::base64_encode(bytes->span());
        }
        pairs.emplace_back(pair);
      }
    }
    body.insert("Env", Value(std::move(pairs)));
  }
  if (ports != nullptr) body.insert("ExposedPorts", ports->clone());
  return core::to_json(body);
}

}  // namespace

core::NodeMetadata DockerNode::metadata() {
  return edge_metadata(kTypeName, "Docker Engine API operations via HTTP",
                       {summary_param("operation", ParamType::Kind::String, true),
                        summary_param("container_id", ParamType::Kind::String),
                        summary_param("image", ParamType::Kind::String)},
                       api_summary_outputs(), {"docker", "container", "edge"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> DockerNode::create(ValueMap config) {
  Settings settings;
  if (auto text = optional_string_input(config, "api_url")) settings.api_url = std::string(*text);
  return std::make_unique<DockerNode>(std::move(settings));
}

DockerNode::DockerNode(Settings settings) : LibraryNode(inputs(), api_outputs()), settings_(std::move(settings)) {}

std::expected<ValueMap, NodeError> DockerNode::execute(const core::ExecutionContext& /*ctx*/, ValueMap inputs) const {
  auto operation = require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string_view op = *operation;
  if (op != "list_containers" && op != "run" && op != "stop" && op != "remove" && op != "inspect" && op != "logs") {
    return std::unexpected(unknown_operation(op, kOperations));
  }

  ApiCall call;
  std::string id;
  std::string id_segment;
  if (op != "list_containers" && op != "run") {
    auto given = require_string_input(inputs, "container_id");
    if (!given) return std::unexpected(std::move(given.error()));
    id = std::string(*given);
    auto segment = path_segment(id, "container_id");
    if (!segment) return std::unexpected(std::move(segment.error()));
    id_segment = std::move(*segment);
  }

  if (op == "run") {
    auto image = require_string_input(inputs, "image");
    if (!image) return std::unexpected(std::move(image.error()));
    call.method = "POST";
    call.path = "/containers/create";
    call.json_body = create_body(*image, inputs.get("env"), inputs.get("ports"));
    call.send_failed = "create container request failed: {}";
    call.body_failed = "failed to parse create response: {}";
    auto client = build_guarded_http_client(std::nullopt);
    if (!client) return std::unexpected(std::move(client.error()));
    auto created = send_api_call(*client, settings_.api_url, call);
    if (!created) return std::unexpected(std::move(created.error()));

    std::string created_id = "unknown";
    if (const ValueMap* body = created->result.as_object()) {
      if (const Value* given = body->get("Id"); given != nullptr && given->is_string()) {
        created_id = std::string(given->string_unchecked().view());
      }
    }
    // An id the engine made that cannot stand as a segment cannot be started.
    auto segment = path_segment(created_id, "Id");
    if (!segment) {
      return std::unexpected(NodeError::execution_failed(
          fmt::format("start container request failed: the created container's id {} is not a path segment",
                      Value(created_id).debug())));
    }
    ApiCall start;
    start.method = "POST";
    start.path = fmt::format("/containers/{}/start", *segment);
    start.read = ApiCall::Read::None;
    start.send_failed = "start container request failed: {}";
    auto started = send_api_call(*client, settings_.api_url, start);
    if (!started) return std::unexpected(std::move(started.error()));
    return api_outputs_of(std::move(*created), fmt::format("created and started container from image {}", *image));
  }

  std::string message;
  if (op == "list_containers") {
    const Value* all = inputs.get("all");
    const bool everything = all != nullptr && all->as_bool().value_or(false);
    call.method = "GET";
    call.path = everything ? "/containers/json?all=true" : "/containers/json";
    call.send_failed = "list_containers request failed: {}";
    call.body_failed = "failed to parse list_containers response: {}";
    message = "listed containers";
  } else if (op == "inspect") {
    call.method = "GET";
    call.path = fmt::format("/containers/{}/json", id_segment);
    call.send_failed = "inspect container request failed: {}";
    call.body_failed = "failed to parse inspect response: {}";
    message = fmt::format("inspected container {}", id);
  } else if (op == "logs") {
    call.method = "GET";
    call.path = fmt::format("/containers/{}/logs?stdout=true&stderr=true", id_segment);
    call.read = ApiCall::Read::Text;
    call.send_failed = "container logs request failed: {}";
    call.body_failed = "failed to read logs response: {}";
    message = fmt::format("retrieved logs for container {}", id);
  } else if (op == "stop") {
    call.method = "POST";
    call.path = fmt::format("/containers/{}/stop", id_segment);
    call.read = ApiCall::Read::None;
    call.send_failed = "stop container request failed: {}";
    message = fmt::format("stopped container {}", id);
  } else {
    call.method = "DELETE";
    call.path = fmt::format("/containers/{}", id_segment);
    call.read = ApiCall::Read::None;
    call.send_failed = "remove container request failed: {}";
    message = fmt::format("removed container {}", id);
  }
  auto response = send_api_call(settings_.api_url, call);
  if (!response) return std::unexpected(std::move(response.error()));
  return api_outputs_of(std::move(*response), std::move(message));
}

}  // namespace rudivir::nodes::edge
