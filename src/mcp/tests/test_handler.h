// A small MCP server handler for tests: tools, resources and prompts kept in ordered maps,
// the default completion (refused), and gates a test may install.
//
// Tools: "echo" returns its arguments unchanged, "answer" returns 42, "greeting" the text
// "hello", "boom" fails with ToolExecutionError "boom failed", "raw" returns a
// content-shaped object holding 18446744073709551615, "flagged" returns
// {"content":[],"isError":true}. Resource "memo://inbox" reads "two notes"; prompt "greet"
// (argument "name", required) renders "Hello, <name>!".
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "mcp/server/handler.h"

namespace rudivir::mcp::testing_handler {

// The listing calls and counts are served from three maps the constructor fills, while call_tool,
// read_resource and get_prompt pick their answer by comparing names in code and never consult
// those maps. A new tool, resource or prompt therefore needs both a map entry and a branch, or it
// is listed without being usable, or usable without being listed. Failures travel back as
// unexpected McpError values in the coroutine's result.
class TestHandler : public McpServerHandler {
 public:
  TestHandler() {
    const core::JsonText object_schema = core::JsonText::of(core::Value(core::ValueMap{{"type", core::Value("object")}}));
    // The maps sort by key, so list_tools returns answer, boom, echo, flagged, greeting, raw
    // however this list is ordered.
    for (const char* name : {"answer", "boom", "echo", "flagged", "greeting", "raw"}) {
      tools_.emplace(name, McpToolInfo{name, std::string("the ") + name + " tool", object_schema});
    }
    resources_.emplace("memo://inbox", McpResourceInfo{"memo://inbox", "inbox", "the inbox", "text/plain"});
    prompts_.emplace("greet", McpPromptInfo{"greet", "says hello", {McpPromptArgument{"name", "who", true}}});
  }

  // Read afresh at each gates() call, so an assignment made after the gates were fetched affects
  // only later calls.
  McpServerGates gates_to_install;
  std::string name = "test-server";
  std::string version = "1.2.3";

  McpServerIdentity server_info() const override { return {name, version}; }
  std::size_t tool_count() const override { return tools_.size(); }
  std::size_t resource_count() const override { return resources_.size(); }
  std::size_t prompt_count() const override { return prompts_.size(); }
  McpServerGates gates() const override { return gates_to_install; }

  Result<std::vector<McpToolInfo>> list_tools() override {
    std::vector<McpToolInfo> out;
    for (const auto& [n, t] : tools_) out.push_back(t);
    co_return out;
  }

  Result<core::JsonText> call_tool(std::string tool, core::JsonText arguments) override {
    if (tool == "echo") co_return arguments;
    if (tool == "answer") co_return core::JsonText::of(core::Value(42));
    if (tool == "greeting") co_return core::JsonText::of(core::Value("hello"));
    if (tool == "boom") co_return std::unexpected(McpError::tool_execution_error("boom failed"));
    if (tool == "raw") {
      // The number is 2^64 - 1, above the signed 64-bit maximum and not exact in a double, so
      // passing it through either would change it. The parse result is dereferenced unchecked,
      // which requires the literal to stay valid JSON.
      co_return *core::JsonText::parse(R"({"content":[{"type":"text","text":"big"}],"n":18446744073709551615})");
    }
    if (tool == "flagged") co_return *core::JsonText::parse(R"({"content":[],"isError":true})");
    co_return std::unexpected(McpError::tool_not_found(tool));
  }

  Result<std::vector<McpResourceInfo>> list_resources() override {
    std::vector<McpResourceInfo> out;
    for (const auto& [u, r] : resources_) out.push_back(r);
    co_return out;
  }

  Result<core::Value> read_resource(std::string uri) override {
    if (uri == "memo://inbox") co_return core::Value("two notes");
    co_return std::unexpected(McpError::resource_not_found(uri));
  }

  Result<std::vector<McpPromptInfo>> list_prompts() override {
    std::vector<McpPromptInfo> out;
    for (const auto& [n, p] : prompts_) out.push_back(p);
    co_return out;
  }

  Result<core::JsonText> get_prompt(std::string prompt, core::JsonText arguments) override {
    // -32602 is the JSON-RPC code for invalid params; an unknown name fails here before the
    // arguments are parsed.
    if (prompt != "greet") co_return std::unexpected(McpError::json_rpc(-32602, "unknown prompt: " + prompt));
    auto args = core::read_json_value(arguments.text());
    // Unparsable text, a non-object and a missing name all become a null pointer, so one check
    // below covers them. The pointer refers into args, which must outlive it. {"name":"Ann"} gives
    // "Hello, Ann!", {"name":5} is refused, and an empty string passes as "Hello, !".
    const core::Value* who = args && args->is_object() ? args->object_unchecked().get("name") : nullptr;
    if (who == nullptr || !who->is_string()) {
      co_return std::unexpected(McpError::protocol("prompt greet requires argument name"));
    }
    co_return core::JsonText::of(core::Value("Hello, " + std::string(who->string_unchecked().view()) + "!"));
  }

 private:
  // Listings return the values without their keys, so each key must equal the name or uri inside
  // its value.
  std::map<std::string, McpToolInfo> tools_;
  std::map<std::string, McpResourceInfo> resources_;
  std::map<std::string, McpPromptInfo> prompts_;
};

}  // namespace rudivir::mcp::testing_handler
