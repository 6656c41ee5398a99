// Serves a platform McpServer over this process's standard input and output, for the SDK
// client test. Tools: "answer" returns 42, "echo" its arguments, "boom" fails with an
// execution error; resource "memo://inbox" reads "two notes"; prompt "greet" (argument
// "name", required) renders "Hello, <name>!".
#include <cstdio>
#include <memory>

#include "orlan/mcp/server.h"

int main() {
  using namespace rudivir;
  using boost::asio::awaitable;
  auto server = std::make_shared<orlan::McpServer>("platform-stdio", "0.9.1");
  server->register_tool("answer", [](core::Value) -> awaitable<std::expected<core::Value, orlan::OrlanError>> {
    co_return core::Value(std::int64_t{42});
  }, "the answer");
  server->register_tool("echo", [](core::Value args) -> awaitable<std::expected<core::Value, orlan::OrlanError>> {
    co_return args;
  });
  server->register_tool("boom", [](core::Value) -> awaitable<std::expected<core::Value, orlan::OrlanError>> {
    co_return std::unexpected(orlan::OrlanError::execution(runtime::RuntimeError::internal("disk /var/x is full")));
  });
  server->register_resource("memo://inbox", "inbox", "two notes", "the inbox", "text/plain");
  server->register_prompt(
      "greet",
      [](const orlan::PromptArguments& args) -> std::expected<std::vector<orlan::McpPromptMessage>, orlan::OrlanError> {
        return std::vector<orlan::McpPromptMessage>{{"user", "Hello, " + args.at("name") + "!"}};
      },
      "says hello", {orlan::McpPromptArgument{"name", "who", true}});
  auto served = orlan::serve_mcp_stdio(server);
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}
