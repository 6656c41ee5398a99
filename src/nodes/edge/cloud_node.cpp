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

constexpr std::string_view kOperations =
    "list_instances, get_instance, start_instance, stop_instance, create_instance, delete_instance";

std::vector<core::ParamDef> inputs() {
  return {
      make_param("operation", ParamType::Kind::String, "Operation to perform", true),
      make_param("instance_id", ParamType::Kind::String, "Instance identifier"),
      make_param("region", ParamType::Kind::String, "Cloud region"),
      make_param("instance_type", ParamType::Kind::String, "Instance type/size"),
      make_param("config", ParamType::Kind::Object, "Instance configuration"),
  };
}

std::vector<core::ParamDef> outputs() {
  std::vector<core::ParamDef> out = api_outputs();
  out.push_back(make_param("provider", ParamType::Kind::String, "Cloud provider name"));
  return out;
}

}  // namespace

core::NodeMetadata CloudNode::metadata() {
  return edge_metadata(kTypeName, "Cloud provider operations via configurable HTTP endpoints",
                       {summary_param("operation", ParamType::Kind::String, true),
                        summary_param("instance_id", ParamType::Kind::String),
                        summary_param("region", ParamType::Kind::String)},
                       api_summary_outputs(), {"cloud", "aws", "gcp", "azure", "edge"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> CloudNode::create(ValueMap config) {
  Settings settings;
  if (auto text = optional_string_input(config, "base_url")) settings.base_url = std::string(*text);
  if (auto text = optional_string_input(config, "api_key")) settings.api_key = std::string(*text);
  if (auto text = optional_string_input(config, "provider")) settings.provider = std::string(*text);
  return std::make_unique<CloudNode>(std::move(settings));
}

CloudNode::CloudNode(Settings settings) : LibraryNode(inputs(), outputs()), settings_(std::move(settings)) {}

std::expected<ValueMap, NodeError> CloudNode::execute(const core::ExecutionContext& /*ctx*/, ValueMap inputs) const {
  auto operation = require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string region(optional_string_input(inputs, "region").value_or("us-east-1"));
  const std::string_view op = *operation;

  ApiCall call;
  std::string message;
  if (op == "list_instances") {
    call.method = "GET";
    call.path = "/instances?region=" + query_value(region);
    message = fmt::format("listed instances in region {}", region);
  } else if (op == "create_instance") {
    ValueMap body;
    body.insert("region", Value(region));
    body.insert("instance_type", Value(optional_string_input(inputs, "instance_type").value_or("standard")));
    const Value* config = inputs.get("config");
    body.insert("config", config != nullptr ? config->clone() : Value::empty_object());
    call.method = "POST";
    call.path = "/instances";
    call.json_body = core::to_json(body);
    message = fmt::format("created instance in region {}", region);
  } else if (op == "get_instance" || op == "start_instance" || op == "stop_instance" || op == "delete_instance") {
    auto id = require_string_input(inputs, "instance_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto segment = path_segment(*id, "instance_id");
    if (!segment) return std::unexpected(std::move(segment.error()));
    if (op == "get_instance") {
      call.method = "GET";
      call.path = "/instances/" + *segment;
      message = fmt::format("retrieved instance {}", *id);
    } else if (op == "start_instance") {
      call.method = "POST";
      call.path = "/instances/" + *segment + "/start";
      message = fmt::format("started instance {}", *id);
    } else if (op == "stop_instance") {
      call.method = "POST";
      call.path = "/instances/" + *segment + "/stop";
      message = fmt::format("stopped instance {}", *id);
    } else {
      call.method = "DELETE";
      call.path = "/instances/" + *segment;
      message = fmt::format("deleted instance {}", *id);
    }
  } else {
    return std::unexpected(unknown_operation(op, kOperations));
  }
  call.send_failed = "cloud API request failed: {}";
  call.body_failed = "failed to parse cloud API response: {}";
  if (settings_.api_key) call.headers.push_back({"Authorization", "Bearer " + *settings_.api_key});

  auto response = send_api_call(settings_.base_url, call);
  if (!response) return std::unexpected(std::move(response.error()));
  ValueMap out = api_outputs_of(std::move(*response), std::move(message));
  out.insert("provider", Value(settings_.provider));
  return out;
}

}  // namespace rudivir::nodes::edge
