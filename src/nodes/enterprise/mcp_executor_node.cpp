/*
 * Resolves a service_id to an endpoint through the shared registry, calls one tool there and, if
 * allowed, tries related services when that fails. The create function turns the configuration
 * into Settings, and execute_async combines these with the inputs into a Call that stays the same
 * for every attempt. Each attempt looks the service up anew, checks health and the egress rule,
 * and only then awaits the MCP client. Failures travel as AttemptError until execute_async turns
 * the first one into the NodeError that the workflow sees.
 */
#include "nodes/enterprise/mcp_executor_node.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mcp/client/endpoint_call.h"
#include "mcp/error.h"
#include "nodes/edge/edge_support.h"
#include "nodes/enterprise/enterprise_stores.h"
#include "nodes/enterprise/enterprise_support.h"
#include "nodes/library_node.h"
#include "nodes/node_settings.h"
#include "redact/url_mask.h"

namespace rudivir::nodes::enterprise {

namespace {

namespace asio = boost::asio;
using core::NodeError;
using core::Value;
using core::ValueMap;
using PT = core::ParamType::Kind;

// The flag separates two views of the inputs: metadata() passes false and so omits the
// private-target parameter, while the constructor passes true.
std::vector<core::ParamDef> input_list(bool with_private_targets) {
  std::vector<core::ParamDef> params = {
      make_param("service_id", PT::String, "Target service ID", true),
      make_param("tool_name", PT::String, "Name of the tool to execute", true),
      make_param("tool_args", PT::Object, "Arguments for the tool"),
      make_param("timeout_seconds", PT::Integer, "Timeout in seconds (default: 30)"),
      make_param("retry_on_failure", PT::Boolean, "Whether to retry with failover"),
  };
  if (with_private_targets) params.push_back(allow_private_targets_param());
  return params;
}

std::vector<core::ParamDef> output_list() {
  return {
      make_param("result", PT::Object, "Result from tool execution"),
      make_param("execution_time_ms", PT::Integer, "Execution time in milliseconds"),
      make_param("service_used", PT::String, "ID of the service that executed"),
      make_param("retried", PT::Boolean, "Whether failover was triggered"),
  };
}

// The message is the full text for the user, while cause holds the client's own masked text and
// stays empty when the attempt ended before the client was called.
struct AttemptError {
  std::string message;
  std::optional<std::string> cause;
};

struct Call {
  std::string tool_name;
  Value arguments;
  std::uint64_t timeout_seconds = 0;
  // This is filled from the node's settings and not from the inputs, so data arriving at run time
  // cannot change it.
  bool allow_private_targets = true;
};

// An http(s) endpoint must pass the library's private-target rule before the client
// sees it; other forms are the client's to judge.
std::optional<std::string> refused_endpoint(std::string_view endpoint, bool allow_private_targets) {
  if (allow_private_targets) return std::nullopt;
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) return std::nullopt;
  auto ok = validate_egress_url(endpoint, "service_endpoint", allow_private_targets);
  if (ok) return std::nullopt;
  return ok.error().message();
}

// Endpoints and client texts with URL credentials or a query get the URL mask; others
// are shown as they are (the mask would also normalise a plain URL's form).
std::string masked(std::string_view text) {
  if (text.find('@') == std::string_view::npos && text.find('?') == std::string_view::npos) return std::string(text);
  return redact::mask_url_credentials(text);
}

// Both parameters are references held across a suspension, so the caller must keep them alive
// until the coroutine finishes; execute_async does so by awaiting it at once. The endpoint and
// health flag are copied out in the callback, so no reference to a registry record is kept during
// the network call.
asio::awaitable<std::expected<Value, AttemptError>> attempt_tool_call(const std::string& service_id, const Call& call) {
  std::string endpoint;
  bool healthy = false;
  bool found = mcp_service_registry().find_shared(service_id, [&](const std::string&, const McpServiceRecord& r) {
    endpoint = r.service_endpoint;
    healthy = r.healthy;
  });
  if (!found) co_return std::unexpected(AttemptError{"service not found: " + service_id, std::nullopt});
  if (!healthy) co_return std::unexpected(AttemptError{"service unhealthy: " + service_id, std::nullopt});
  // Only error texts use the masked form; the client needs the unmasked endpoint to connect.
  const std::string shown = masked(endpoint);
  if (auto refused = refused_endpoint(endpoint, call.allow_private_targets)) {
    co_return std::unexpected(
        AttemptError{fmt::format("tool call on {}@{}: {}", service_id, shown, masked(*refused)),
                     std::nullopt});
  }
  auto result = co_await mcp::call_tool_at_endpoint(call.timeout_seconds, call.arguments, endpoint, call.tool_name);
  if (!result) {
    // The client's text may quote the endpoint, so it is masked too before it serves as both the
    // end of the message and the cause.
    std::string client = masked(result.error().message());
    co_return std::unexpected(AttemptError{fmt::format("tool call on {}@{}: {}", service_id, shown, client), client});
  }
  co_return std::move(*result);
}

// Other healthy services sharing a capability word with `service_id`, in walk order.
std::vector<std::string> failover_candidates(const std::string& service_id) {
  // The health of the failed service is not examined here, so a service marked unhealthy can still
  // be replaced. One that is unknown or lists no capabilities gets no candidates. If A lists
  // "search" and "ocr", B lists "ocr" and C lists "mail", a failure of A gives just B, provided B
  // is healthy.
  std::vector<std::string> capabilities;
  mcp_service_registry().find_shared(service_id, [&](const std::string&, const McpServiceRecord& r) {
    capabilities = r.capabilities;
  });
  std::vector<std::string> candidates;
  if (capabilities.empty()) return candidates;
  mcp_service_registry().for_each_shared([&](const std::string& id, const McpServiceRecord& r) {
    if (id == service_id || !r.healthy) return;
    for (const std::string& capability : r.capabilities) {
      if (std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end()) {
        candidates.push_back(id);
        // Leaving the callback at the first shared word keeps a service that shares several from
        // being listed twice.
        return;
      }
    }
  });
  return candidates;
}

// The steady clock is unaffected by changes to the system time. Fractions are cut off, so 1999
// microseconds count as 1 ms.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

ValueMap outputs(Value result, std::int64_t ms, std::string service_used, bool retried) {
  ValueMap out;
  out.insert("result", std::move(result));
  out.insert("execution_time_ms", Value(ms));
  out.insert("service_used", Value(std::move(service_used)));
  out.insert("retried", Value(retried));
  return out;
}

}  // namespace

core::NodeMetadata EnterpriseMCPExecutorNode::metadata() {
  return enterprise_metadata(kTypeName, "MCP tool execution with retry and failover to alternate services",
                             input_list(false), output_list(), {"enterprise", "mcp", "executor", "failover"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> EnterpriseMCPExecutorNode::create(ValueMap config) {
  Settings settings;
  settings.timeout_seconds = edge::integer_or(config, "timeout_seconds", settings.timeout_seconds);
  // A configured value that is not a boolean counts as false here, whereas an unusable input at
  // run time falls back to this setting.
  if (const Value* retry = config.get("retry_on_failure")) settings.retry_on_failure = retry->as_bool().value_or(false);
  auto allow = read_allow_private_targets(egress_refuses_private(), config);
  if (!allow) return std::unexpected(std::move(allow.error()));
  settings.allow_private_targets = *allow;
  return std::make_unique<EnterpriseMCPExecutorNode>(settings);
}

EnterpriseMCPExecutorNode::EnterpriseMCPExecutorNode(Settings settings)
    : AsyncLibraryNode(input_list(true), output_list()), settings_(settings) {}

asio::awaitable<std::expected<ValueMap, NodeError>> EnterpriseMCPExecutorNode::execute_async(
    const core::ExecutionContext&, ValueMap inputs) const {
  auto service_input = edge::require_string_input(inputs, "service_id");
  if (!service_input) co_return std::unexpected(std::move(service_input.error()));
  auto tool_input = edge::require_string_input(inputs, "tool_name");
  if (!tool_input) co_return std::unexpected(std::move(tool_input.error()));
  const std::string service_id(*service_input);
  Call call;
  call.tool_name = std::string(*tool_input);
  const Value* args = inputs.get("tool_args");
  call.arguments = args != nullptr ? *args : Value::empty_object();
  const std::int64_t timeout = edge::integer_or(inputs, "timeout_seconds", settings_.timeout_seconds);
  // Without the clamp, a negative value would wrap in the unsigned cast: -5 would become
  // 18446744073709551611 seconds instead of 0.
  call.timeout_seconds = timeout < 0 ? 0 : static_cast<std::uint64_t>(timeout);
  const Value* retry_input = inputs.get("retry_on_failure");
  const bool failover =
      retry_input != nullptr && retry_input->is_bool() ? *retry_input->as_bool() : settings_.retry_on_failure;
  call.allow_private_targets = settings_.allow_private_targets;

  // Taken once before the first attempt, so after a failover the reported time also includes the
  // attempts that failed.
  const auto start = std::chrono::steady_clock::now();
  auto first = co_await attempt_tool_call(service_id, call);
  if (first) co_return outputs(std::move(*first), elapsed_ms(start), service_id, false);
  if (!failover) {
    co_return std::unexpected(NodeError::execution_failed(
        fmt::format("tool execution failed on {}: {}", service_id, first.error().message), first.error().cause));
  }
  const std::vector<std::string> candidates = failover_candidates(service_id);
  // Candidates run one at a time, each with the full time limit: with 30 seconds and two
  // candidates, the three attempts together may take about 90. A tool with side effects may run
  // more than once, since a failed call can still have reached its service.
  for (const std::string& candidate : candidates) {
    auto answer = co_await attempt_tool_call(candidate, call);
    if (answer) co_return outputs(std::move(*answer), elapsed_ms(start), candidate, true);
  }
  // Errors from the candidates are dropped and the first one is reported, as it concerns the
  // service the workflow asked for. With no candidates the count reads 0.
  co_return std::unexpected(NodeError::execution_failed(
      fmt::format("tool execution failed on {} and all {} failover services: {}", service_id, candidates.size(),
                  first.error().message),
      first.error().cause));
}

}  // namespace rudivir::nodes::enterprise
