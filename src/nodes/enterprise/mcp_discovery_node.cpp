/*
 * Runs five operations on the shared service registry, picked by the operation input. The execute
 * method reads the inputs, rejects an operation name that is not in kOperations, then takes one
 * branch, which demands the inputs it cannot work without. State lives in mcp_service_registry()
 * and not in the node, so a service_id returned by register on one instance works for health_check
 * on another, and the executor node looks up the same records. Successful branches share one
 * output shape, with fillers where an output has no meaning.
 */
#include "nodes/enterprise/mcp_discovery_node.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodes/edge/edge_support.h"
#include "nodes/enterprise/enterprise_support.h"

namespace rudivir::nodes::enterprise {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using PT = core::ParamType::Kind;

// Four of these names have an explicit branch in execute, and health_check is what remains at its
// end. A name added here without its own branch would therefore run as a health check.
constexpr std::array<std::string_view, 5> kOperations = {"register", "deregister", "discover", "list",
                                                         "health_check"};

std::vector<core::ParamDef> input_list() {
  return {
      make_param("operation", PT::String, "Operation: register, deregister, discover, list, health_check", true),
      make_param("service_name", PT::String, "Human-readable service name"),
      make_param("service_endpoint", PT::String, "Endpoint URL or address"),
      make_param("capabilities", core::ParamType::array_of(PT::String), "Service capabilities"),
      make_param("metadata", PT::Object, "Additional metadata"),
      make_param("filter", PT::Object, "Discovery filter criteria"),
      make_param("service_id", PT::String, "Service ID for targeted operations"),
  };
}

std::vector<core::ParamDef> output_list() {
  return {
      make_param("registered", PT::Boolean, "Whether registration succeeded"),
      make_param("service_id", PT::String, "Service identifier"),
      make_param("services", core::ParamType::array_of(PT::Object), "List of matching services"),
      make_param("best_match", PT::Object, "Best matching service"),
  };
}


// Keeps the four output keys present after a successful operation. Callers pass an empty string,
// an empty array or Value() where they have nothing to report.
ValueMap outputs(bool registered, std::string service_id, core::ValueArray services, Value best_match) {
  ValueMap out;
  out.insert("registered", Value(registered));
  out.insert("service_id", Value(std::move(service_id)));
  out.insert("services", Value(std::move(services)));
  out.insert("best_match", std::move(best_match));
  return out;
}

// Gives null both when the filter is not an object and when it lacks the key, so callers need one
// default for the two cases. The pointer refers into filter and must not outlive it.
const Value* filter_member(const Value& filter, std::string_view key) {
  const ValueMap* map = filter.as_object();
  return map != nullptr ? map->get(key) : nullptr;
}

}  // namespace

// Copies the fields into a separate value, so the result stays usable after the registry callback
// that supplied the record has ended. The stored metadata and last_health_check are left out, so
// discover and list do not show them.
Value service_object(const McpServiceRecord& record, bool with_registered_at) {
  core::ValueArray capabilities;
  for (const std::string& capability : record.capabilities) capabilities.emplace_back(capability);
  ValueMap out;
  out.insert("service_id", Value(record.service_id));
  out.insert("service_name", Value(record.service_name));
  out.insert("service_endpoint", Value(record.service_endpoint));
  out.insert("capabilities", Value(std::move(capabilities)));
  out.insert("healthy", Value(record.healthy));
  if (with_registered_at) out.insert("registered_at", Value(record.registered_at));
  return Value(std::move(out));
}

core::NodeMetadata MCPServiceDiscoveryNode::metadata() {
  return enterprise_metadata(kTypeName, "Service registry with capability-based discovery and health checking",
                             input_list(), output_list(), {"enterprise", "mcp", "discovery", "service-registry"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> MCPServiceDiscoveryNode::create(ValueMap) {
  return std::make_unique<MCPServiceDiscoveryNode>();
}

MCPServiceDiscoveryNode::MCPServiceDiscoveryNode() : LibraryNode(input_list(), output_list()) {}

std::expected<ValueMap, NodeError> MCPServiceDiscoveryNode::execute(const core::ExecutionContext&,
                                                                    ValueMap inputs) const {
  auto operation_input = edge::require_string_input(inputs, "operation");
  if (!operation_input) return std::unexpected(std::move(operation_input.error()));
  const std::string_view operation = *operation_input;
  const std::optional<std::string> name = non_empty_string_input(inputs, "service_name");
  const std::optional<std::string> endpoint = non_empty_string_input(inputs, "service_endpoint");
  const std::optional<std::string> service_id = non_empty_string_input(inputs, "service_id");
  std::vector<std::string> capabilities = string_elements_of(inputs.get("capabilities"));
  const Value* metadata_input = inputs.get("metadata");
  Value metadata = metadata_input != nullptr ? *metadata_input : Value::empty_object();
  const Value* filter_input = inputs.get("filter");
  const Value filter = filter_input != nullptr ? *filter_input : Value::empty_object();
  if (std::find(kOperations.begin(), kOperations.end(), operation) == kOperations.end()) {
    return std::unexpected(edge::unknown_operation(operation, "register, deregister, discover, list, or health_check"));
  }

  if (operation == "register") {
    if (!name) return std::unexpected(NodeError::missing_input("service_name"));
    if (!endpoint) return std::unexpected(NodeError::missing_input("service_endpoint"));
    // A new identifier is drawn on each registration and the name is not looked up, so registering
    // the same service twice leaves two records.
    auto id = fresh_identifier();
    if (!id) return std::unexpected(std::move(id.error()));
    // One reading serves both timestamps, and the record starts out healthy without a check having
    // run.
    const std::uint64_t now = enterprise_now_secs();
    mcp_service_registry().insert_or_assign(
        *id, McpServiceRecord{*id, *name, *endpoint, std::move(capabilities), std::move(metadata), now, now, true});
    return outputs(true, *id, {}, Value());
  }
  if (operation == "deregister") {
    if (!service_id) return std::unexpected(NodeError::missing_input("service_id"));
    const bool removed = mcp_service_registry().erase(*service_id);
    return outputs(!removed, *service_id, {}, Value());
  }
  if (operation == "discover") {
    const Value* capability_member = filter_member(filter, "capability");
    // A missing or non-string capability becomes an empty string, which turns the capability test
    // below off.
    const std::string capability(capability_member != nullptr ? capability_member->as_str().value_or("") : "");
    const Value* healthy_member = filter_member(filter, "healthy_only");
    // Unhealthy services stay hidden unless the filter explicitly says false; a value as_bool
    // cannot read leaves the default of true in force.
    const bool healthy_only = healthy_member != nullptr ? healthy_member->as_bool().value_or(true) : true;
    core::ValueArray services;
    mcp_service_registry().for_each_shared([&](const std::string&, const McpServiceRecord& record) {
      if (healthy_only && !record.healthy) return;
      // The whole string must match, including case: "ocr" finds a service listing ["search",
      // "ocr"] but not one listing only "OCR".
      if (!capability.empty() &&
          std::find(record.capabilities.begin(), record.capabilities.end(), capability) == record.capabilities.end()) {
        return;
      }
      services.push_back(service_object(record, false));
    });
    // The best match is the first service that passed the filters in walk order, with no scoring.
    // It must be copied before services is moved into the outputs.
    Value best = services.empty() ? Value() : services.front();
    return outputs(false, "", std::move(services), std::move(best));
  }
  if (operation == "list") {
    core::ValueArray services;
    mcp_service_registry().for_each_shared(
        [&](const std::string&, const McpServiceRecord& record) { services.push_back(service_object(record, true)); });
    return outputs(false, "", std::move(services), Value());
  }
  // health_check
  if (!service_id) return std::unexpected(NodeError::missing_input("service_id"));
  // The verdict comes from the filter input and defaults to true, so a health_check without a
  // filter marks the service healthy again and makes it eligible for discover and the executor.
  const Value* healthy_member = filter_member(filter, "healthy");
  const bool healthy = healthy_member != nullptr ? healthy_member->as_bool().value_or(true) : true;
  auto changed = change_entry(mcp_service_registry(), "service", *service_id,
                              [&](McpServiceRecord& record) -> std::expected<void, NodeError> {
                                record.healthy = healthy;
                                record.last_health_check = enterprise_now_secs();
                                return {};
                              });
  if (!changed) {
    return std::unexpected(NodeError::execution_failed("service not found: " + *service_id));
  }
  return outputs(true, *service_id, {}, Value());
}

}  // namespace rudivir::nodes::enterprise
