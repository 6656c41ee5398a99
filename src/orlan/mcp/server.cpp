/*
 * Adapts a platform McpServer to the handler interface of the MCP server core. The listings copy
 * the registered records into the core's own types; calls, prompts and reads parse the incoming
 * JSON, run the platform operation and wrap its result in the MCP reply shape. Failures of those
 * operations pass through `public_message` before they become JSON-RPC errors. The adapter's only
 * state is a shared pointer to a const server, so it keeps the server alive and never changes it.
 */
#include "orlan/mcp/server.h"

#include "core/json.h"
#include "core/log.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/server/stdio_server.h"
#include "orlan/mcp/sse.h"
#include "orlan/value_bridge.h"

namespace rudivir::orlan {

namespace net = boost::asio;
using core::Value;

namespace {

mcp::McpError rpc_error(std::int32_t code, std::string message) {
  return mcp::McpError::json_rpc(code, std::move(message));
}

// Gives null for text that does not parse, the same as for the JSON text null.
Value parsed(const core::JsonText& text) {
  auto v = core::read_json_value(text.text());
  return v ? std::move(*v) : Value();
}

}  // namespace

mcp::McpServerIdentity McpServerOperations::server_info() const {
  McpServerInfo info = server_->server_info();
  return mcp::McpServerIdentity{std::move(info.name), std::move(info.version)};
}

// Only hands the gates over to the core; no method in this class judges a call against them.
mcp::McpServerGates McpServerOperations::gates() const {
  return mcp::McpServerGates{server_->governance(), server_->permissions(), server_->allow_self_asserted_caller()};
}

McpServerOperations::Result<std::vector<mcp::McpToolInfo>> McpServerOperations::list_tools() {
  std::vector<mcp::McpToolInfo> out;
  out.reserve(server_->tools().size());
  for (const McpRegisteredTool& t : server_->tools()) {
    out.push_back(mcp::McpToolInfo{t.info.name, t.info.description, core::JsonText::of(t.info.input_schema)});
  }
  co_return out;
}

McpServerOperations::Result<core::JsonText> McpServerOperations::call_tool(std::string name,
                                                                           core::JsonText arguments) {
  const McpRegisteredTool* tool = server_->find_tool(name);
  if (tool == nullptr) co_return std::unexpected(mcp::McpError::tool_not_found(std::move(name)));
  Value args = parsed(arguments);
  // Absent or null arguments are none; any other value than an object is refused rather
  // than run as no arguments, which would act on defaults the caller never chose.
  if (!args.is_null() && args.as_object() == nullptr) {
    co_return std::unexpected(rpc_error(mcp::JsonRpcError::INVALID_PARAMS, std::string(kArgumentsNotObject)));
  }
  // Comes before the handler runs, so a refused key never reaches tool code.
  if (auto ok = check_reserved_input_keys("mcp.server", args); !ok) {
    co_return std::unexpected(rpc_error(mcp::JsonRpcError::INVALID_PARAMS, ok.error().message()));
  }
  // The record stays alive with the server the core holds; copy the handler all the same so
  // a call never depends on the vector's storage across the suspension.
  McpToolHandler handler = tool->handler;
  auto calling = handler(std::move(args));
  auto result = co_await std::move(calling);
  if (!result) {
    const OrlanErrorKind kind = result.error().kind();
    // Depth and fan-out limits are reported as the caller's fault (INVALID_PARAMS), any other
    // handler failure as INTERNAL_ERROR.
    const bool limits = kind == OrlanErrorKind::DepthExceeded || kind == OrlanErrorKind::FanoutExceeded;
    co_return std::unexpected(rpc_error(limits ? mcp::JsonRpcError::INVALID_PARAMS : mcp::JsonRpcError::INTERNAL_ERROR,
                                        public_message(result.error())));
  }
  std::string text;
  text.reserve(128);
  // The result travels as JSON text inside a JSON string. A tool returning the object {"a":1}
  // gives a content item whose text is the seven characters {"a":1}, and a string result hi
  // arrives as "hi" with its quotes, so a client must parse the text to get the value back.
  core::write_json(text, *result);
  core::ValueMap content{{"type", Value(std::string("text"))}, {"text", Value(std::move(text))}};
  co_return core::JsonText::of(Value(core::ValueMap{{"content", Value::array({Value(std::move(content))})}}));
}

McpServerOperations::Result<std::vector<mcp::McpResourceInfo>> McpServerOperations::list_resources() {
  std::vector<mcp::McpResourceInfo> out;
  for (const McpRegisteredResource& r : server_->resources()) {
    out.push_back(mcp::McpResourceInfo{r.uri, r.name, r.description, r.mime_type});
  }
  co_return out;
}

McpServerOperations::Result<Value> McpServerOperations::read_resource(std::string uri) {
  auto read = server_->read_resource(uri);
  if (!read) co_return std::unexpected(rpc_error(mcp::JsonRpcError::INVALID_PARAMS, public_message(read.error())));
  // An absent type or text is left out of the entry rather than sent as null.
  core::ValueMap entry{{"uri", Value(read->uri)}};
  if (read->mime_type) entry.insert("mimeType", Value(*read->mime_type));
  if (read->text) entry.insert("text", Value(*read->text));
  co_return Value(core::ValueMap{{"contents", Value::array({Value(std::move(entry))})}});
}

McpServerOperations::Result<std::vector<mcp::McpPromptInfo>> McpServerOperations::list_prompts() {
  std::vector<mcp::McpPromptInfo> out;
  for (const McpRegisteredPrompt& p : server_->prompts()) {
    // The core's records hold plain strings here, so a missing description becomes an empty one.
    mcp::McpPromptInfo info{p.name, p.description.value_or(""), {}};
    for (const McpPromptArgument& a : p.arguments) {
      info.arguments.push_back(mcp::McpPromptArgument{a.name, a.description.value_or(""), a.required});
    }
    out.push_back(std::move(info));
  }
  co_return out;
}

McpServerOperations::Result<core::JsonText> McpServerOperations::get_prompt(std::string name,
                                                                            core::JsonText arguments) {
  PromptArguments map;
  Value args = parsed(arguments);
  if (const core::ValueMap* object = args.as_object()) {
    for (const auto& [key, v] : *object) {
      // Prompt arguments are text. A string is taken as it stands and any other value as its JSON,
      // so the number 5 and the string "5" both arrive as 5, and true arrives as the word true.
      auto s = v.as_str();
      map.emplace(std::string(key.view()), s ? std::string(*s) : core::to_json(v));
    }
  }
  auto rendered = server_->get_prompt(name, map);
  if (!rendered) {
    co_return std::unexpected(rpc_error(mcp::JsonRpcError::INVALID_PARAMS, public_message(rendered.error())));
  }
  core::ValueArray messages;
  for (const McpPromptMessage& m : *rendered) {
    core::ValueMap content{{"type", Value(std::string("text"))}, {"text", Value(m.content)}};
    messages.push_back(Value(core::ValueMap{{"role", Value(m.role)}, {"content", Value(std::move(content))}}));
  }
  co_return core::JsonText::of(Value(core::ValueMap{{"messages", Value(std::move(messages))}}));
}

// Standard input carries no credentials, so the core is told that the caller is unauthenticated.
// The operations object shares ownership of `server`, so the caller need not keep its own pointer.
std::expected<void, mcp::McpError> serve_mcp_stdio(std::shared_ptr<const McpServer> server) {
  return mcp::serve_stdio(std::make_shared<McpServerOperations>(std::move(server)),
                          mcp::StdioCaller::unauthenticated());
}

}  // namespace rudivir::orlan
