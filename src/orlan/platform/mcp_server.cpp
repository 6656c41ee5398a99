/*
 * Keeps the tools, resources and prompts of one MCP server in three lists and answers lookups on
 * them by exact name or URI. Registration appends an entry with its callback; reading a resource
 * or getting a prompt finds the entry and runs that callback, passing its result or error on.
 * Entries are kept in registration order without a check for duplicates: a lookup returns the
 * first match, and a removal erases every match. There is no locking here, so registration and
 * lookup must not overlap across threads.
 */
#include "orlan/platform/mcp_server.h"

#include <algorithm>

namespace rudivir::orlan {

// The port follows from the transport: 8080 for Http, 3000 for the others.
McpServer::McpServer(std::string name, std::string version, McpTransport transport)
    : name_(std::move(name)), version_(std::move(version)), port_(transport == McpTransport::Http ? 8080 : 3000),
      transport_(transport) {}

void McpServer::register_tool(std::string name, McpToolHandler handler, std::string description,
                              std::optional<core::Value> input_schema) {
  // A tool registered without a schema gets {"type": "object"}, which accepts an object with any
  // members.
  core::Value schema = input_schema ? std::move(*input_schema)
                                    : core::Value(core::ValueMap{{"type", core::Value(std::string("object"))}});
  // The name is copied here because the next statement moves it into the entry; both copies must
  // match.
  McpToolDescription info{name, std::move(description), std::move(schema)};
  tools_.push_back(McpRegisteredTool{std::move(name), std::move(handler), std::move(info)});
}

bool McpServer::remove_tool(std::string_view name) {
  return std::erase_if(tools_, [&](const McpRegisteredTool& t) { return t.name == name; }) > 0;
}

// The pointer refers into the tool list: a later registration or removal can invalidate it, so use
// it before either.
const McpRegisteredTool* McpServer::find_tool(std::string_view name) const {
  auto it = std::find_if(tools_.begin(), tools_.end(), [&](const auto& t) { return t.name == name; });
  return it == tools_.end() ? nullptr : &*it;
}

void McpServer::register_resource(std::string uri, std::string name, std::string content,
                                  std::optional<std::string> description, std::optional<std::string> mime_type) {
  // A fixed resource becomes a dynamic one whose provider ignores the URI. The shared string lets
  // copies of the callback share one text; each read returns a fresh copy.
  auto text = std::make_shared<const std::string>(std::move(content));
  register_dynamic_resource(std::move(uri), std::move(name),
                            [text](std::string_view) -> std::expected<std::string, OrlanError> { return *text; },
                            std::move(description), std::move(mime_type));
}

void McpServer::register_dynamic_resource(std::string uri, std::string name, ResourceProvider provider,
                                          std::optional<std::string> description,
                                          std::optional<std::string> mime_type) {
  resources_.push_back(McpRegisteredResource{std::move(uri), std::move(name), std::move(description),
                                             std::move(mime_type), std::move(provider)});
}

bool McpServer::remove_resource(std::string_view uri) {
  return std::erase_if(resources_, [&](const McpRegisteredResource& r) { return r.uri == uri; }) > 0;
}

std::expected<McpResourceContents, OrlanError> McpServer::read_resource(std::string_view uri) const {
  auto it = std::find_if(resources_.begin(), resources_.end(), [&](const auto& r) { return r.uri == uri; });
  if (it == resources_.end()) {
    return std::unexpected(OrlanError::handler_not_found("resource not found: " + std::string(uri)));
  }
  // The provider runs on each read, so nothing is cached and its error reaches the caller
  // unchanged.
  auto text = it->provider(uri);
  if (!text) return std::unexpected(std::move(text.error()));
  return McpResourceContents{it->uri, it->mime_type, std::move(*text)};
}

void McpServer::register_prompt(std::string name, PromptRenderer renderer, std::optional<std::string> description,
                                std::vector<McpPromptArgument> arguments) {
  prompts_.push_back(
      McpRegisteredPrompt{std::move(name), std::move(arguments), std::move(description), std::move(renderer)});
}

bool McpServer::remove_prompt(std::string_view name) {
  return std::erase_if(prompts_, [&](const McpRegisteredPrompt& p) { return p.name == name; }) > 0;
}

std::expected<std::vector<McpPromptMessage>, OrlanError> McpServer::get_prompt(std::string_view name,
                                                                               const PromptArguments& arguments) const {
  auto it = std::find_if(prompts_.begin(), prompts_.end(), [&](const auto& p) { return p.name == name; });
  if (it == prompts_.end()) {
    return std::unexpected(OrlanError::handler_not_found("prompt not found: " + std::string(name)));
  }
  // Tests presence alone: a required argument with an empty value passes, and undeclared arguments
  // reach the renderer as given. The first missing one, in declared order, is named in the error.
  for (const auto& a : it->arguments) {
    if (a.required && !arguments.contains(a.name)) {
      return std::unexpected(
          OrlanError::missing_param("required argument '" + a.name + "' for prompt '" + it->name + "'"));
    }
  }
  return it->renderer(arguments);
}

}  // namespace rudivir::orlan
