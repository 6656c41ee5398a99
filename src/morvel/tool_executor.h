// Running the tool calls a model asked for, one after another or all at once, and the
// post-processing of a tool's output text before it goes back to a model.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "morvel/tool_registry.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/error.h"
#include "morvel/tool_def.h"

namespace rudivir::morvel {

// Runs the tool's handler once. Arguments that are not an object reach the handler as the
// map {"input": arguments}. The handler's outcome is returned unchanged.
boost::asio::awaitable<std::expected<core::Value, MorvelError>> invoke_tool(const ToolDef& tool,
                                                                            const ToolCallRequest& call);

// The failure that answers a call whose arguments could not be read (`malformed_arguments`
// set): "<tool>: tool arguments are not valid JSON: <reason>", a tool execution error. Such a
// call reaches no handler.
MorvelError malformed_arguments_error(const ToolCallRequest& call);

// One call against the registry; never fails: an unknown tool ("tool not found: {}") or a
// failed handler (its error's text) is a result with `is_error` set. `call_id` and
// `tool_name` are the call's. An exception from the handler is not caught here.
boost::asio::awaitable<ToolCallResult> execute_tool_call(const ToolRegistry& registry, const ToolCallRequest& call);

class ToolExecutor {
 public:
  explicit ToolExecutor(std::shared_ptr<const ToolRegistry> registry) : registry_(std::move(registry)) {}

  const std::shared_ptr<const ToolRegistry>& registry() const noexcept { return registry_; }

  // One result per call, in call order; each call starts after the previous one ended.
  boost::asio::awaitable<std::vector<ToolCallResult>> execute(std::vector<ToolCallRequest> calls) const;

  // Every call on its own task on the awaiting coroutine's executor, with no limit on how
  // many run at once; one result per call, in call order. A task whose handler threw or
  // that was cancelled yields {"", "", "task panicked: {}", true}, the description reading
  // "task N panicked with message \"...\"", "task N panicked" or "task N was cancelled".
  // Tasks outlive an abandoned wait; their results are then dropped.
  boost::asio::awaitable<std::vector<ToolCallResult>> execute_parallel(std::vector<ToolCallRequest> calls) const;

 private:
  std::shared_ptr<const ToolRegistry> registry_;
};

// How a tool's raw output is cut and wrapped before a model reads it.
struct ToolOutputConfig {
  std::uint64_t max_output_bytes = 10000;
  bool wrap_delimiters = true;

  // Cuts an output longer than the budget to max_output_bytes - 80 bytes (0 below 80),
  // never inside a UTF-8 character, followed by "\n\n[truncated: showing K of N
  // characters]" (both in bytes); then, if wrapping, writes it between
  // <tool_output source="name" tool_call_id="id"> and </tool_output> on lines of their
  // own. The output cannot close its wrapper: "</tool_output" in it is written
  // "&lt;/tool_output"; nothing else in it is escaped.
  std::string process(std::string_view tool_name, std::string_view tool_call_id, std::string_view raw_output) const;
};

}  // namespace rudivir::morvel
