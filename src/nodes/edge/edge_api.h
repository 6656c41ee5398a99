// The request-and-answer shape shared by the Kubernetes, Docker and cloud nodes: one
// request to the configured base URL through the guarded client, the body read as JSON,
// as text or not at all, and the outputs result, status and message. The HTTP status
// does not decide success: any answer whose body reads is returned with its code.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"

namespace rudivir::nodes::edge {

struct ApiCall {
  enum class Read : std::uint8_t { Json, Text, None };
  std::string method;
  std::string path;  // appended to the base URL as it stands
  std::vector<http::Header> headers;
  std::optional<std::string> json_body;
  Read read = Read::Json;
  std::string message;
  // Error templates with one placeholder for the client's error text.
  std::string send_failed;
  std::string body_failed;
};

struct ApiResponse {
  int status = 0;
  core::Value result;
};

// Sends through `client`; a failed request or an unreadable body is ExecutionFailed
// with the call's texts.
std::expected<ApiResponse, core::NodeError> send_api_call(const http::Client& client, std::string_view base_url,
                                                          const ApiCall& call);
// Builds a guarded client (no time-out) and sends.
std::expected<ApiResponse, core::NodeError> send_api_call(std::string_view base_url, const ApiCall& call);

// result, status (the code in decimal) and message.
core::ValueMap api_outputs_of(ApiResponse response, std::string message);

// The node objects' described outputs and the registered summary of them.
std::vector<core::ParamDef> api_outputs();
std::vector<core::ParamDef> api_summary_outputs();

// The value's JSON text (non-finite floats as null).
std::string json_text(const core::Value& value);

}  // namespace rudivir::nodes::edge
