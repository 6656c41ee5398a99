#include "nodes/edge/edge_api.h"

#include <fmt/format.h>

#include <utility>

#include "core/json.h"
#include "nodes/edge/edge_support.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::edge {

using core::NodeError;
using core::ParamType;
using core::Value;

std::expected<ApiResponse, NodeError> send_api_call(const http::Client& client, std::string_view base_url,
                                                    const ApiCall& call) {
  http::Request request;
  request.method = call.method;
  request.url = std::string(base_url) + call.path;
  request.headers = call.headers;
  if (call.json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *call.json_body;
  }
  auto response = client.send(request);
  if (!response) {
    return std::unexpected(
        NodeError::execution_failed(fmt::format(fmt::runtime(call.send_failed), http_error_text(response.error()))));
  }
  ApiResponse out;
  out.status = response->status;
  switch (call.read) {
    case ApiCall::Read::Json: {
      auto parsed = core::read_json_value(response->body);
      if (!parsed) {
        return std::unexpected(
            NodeError::execution_failed(fmt::format(fmt::runtime(call.body_failed), parsed.error().to_string())));
      }
      out.result = std::move(*parsed);
      break;
    }
    case ApiCall::Read::Text:
      out.result = Value(body_text(*response));
      break;
    case ApiCall::Read::None:
      break;
  }
  return out;
}

std::expected<ApiResponse, NodeError> send_api_call(std::string_view base_url, const ApiCall& call) {
  auto client = build_guarded_http_client(std::nullopt);
  if (!client) return std::unexpected(std::move(client.error()));
  return send_api_call(*client, base_url, call);
}

core::ValueMap api_outputs_of(ApiResponse response, std::string message) {
  core::ValueMap out;
  out.insert("result", std::move(response.result));
  out.insert("status", Value(std::to_string(response.status)));
  out.insert("message", Value(std::move(message)));
  return out;
}

std::vector<core::ParamDef> api_outputs() {
  return {make_param("result", ParamType::Kind::Object, "API response data"),
          make_param("status", ParamType::Kind::String, "Operation status"),
          make_param("message", ParamType::Kind::String, "Human-readable result message")};
}

std::vector<core::ParamDef> api_summary_outputs() {
  return {summary_param("result", ParamType::Kind::Object), summary_param("status", ParamType::Kind::String),
          summary_param("message", ParamType::Kind::String)};
}

std::string json_text(const Value& value) { return core::to_json(value); }

}  // namespace rudivir::nodes::edge
