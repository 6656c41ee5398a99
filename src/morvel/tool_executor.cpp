#include "morvel/tool_executor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <optional>

#include "core/async/channel.h"
#include "core/log.h"

namespace rudivir::morvel {

namespace asio = boost::asio;
using core::LogLevel;
using core::Value;
using core::ValueMap;

namespace {

constexpr std::string_view kTarget = "rudivir_morvel::agent::tools_integration";

// Identifies parallel tasks in the description of one that failed.
std::atomic<std::uint64_t> next_task_id{1};

std::string describe_failure(std::uint64_t task, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) return fmt::format("task {} was cancelled", task);
    return fmt::format("task {} panicked with message \"{}\"", task, error.what());
  } catch (const std::exception& error) {
    return fmt::format("task {} panicked with message \"{}\"", task, error.what());
  } catch (...) {
    return fmt::format("task {} panicked", task);
  }
}

void escape_attribute(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

// Keeps the output from ending its own wrapper early.
void append_output(std::string& out, std::string_view text) {
  constexpr std::string_view kClose = "</tool_output";
  for (;;) {
    auto at = text.find(kClose);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out += "&lt;/tool_output";
    text.remove_prefix(at + kClose.size());
  }
  out.append(text);
}

}  // namespace

asio::awaitable<std::expected<Value, MorvelError>> invoke_tool(const ToolDef& tool, const ToolCallRequest& call) {
  // The arguments come parsed from JSON, so they are already a Value; only the shape changes.
  Value arguments = call.arguments.clone();
  ValueMap map;
  if (auto* object = arguments.as_object()) {
    map = std::move(*object);
  } else {
    map.insert("input", std::move(arguments));
  }
  if (!tool.handler) co_return std::unexpected(MorvelError{MorvelError::Kind::ToolExecution, "tool has no handler"});
  co_return co_await tool.handler(std::move(map));
}

asio::awaitable<ToolCallResult> execute_tool_call(const ToolRegistry& registry, const ToolCallRequest& call) {
  auto tool = registry.find(call.tool_name);
  if (!tool) {
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "ToolExecutor: tool not found", {"tool", call.tool_name},
                {"call_id", call.id});
    co_return ToolCallResult{call.id, call.tool_name, Value(fmt::format("tool not found: {}", call.tool_name)), true};
  }
  auto outcome = co_await invoke_tool(*tool, call);
  if (!outcome) {
    std::string text = outcome.error().message();
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "ToolExecutor: tool execution failed", {"tool", call.tool_name},
                {"call_id", call.id}, {"error", text});
    co_return ToolCallResult{call.id, call.tool_name, Value(std::move(text)), true};
  }
  RUDIVIR_LOG(LogLevel::Debug, kTarget, "ToolExecutor: tool execution succeeded", {"tool", call.tool_name},
              {"call_id", call.id});
  co_return ToolCallResult{call.id, call.tool_name, std::move(*outcome), false};
}

asio::awaitable<std::vector<ToolCallResult>> ToolExecutor::execute(std::vector<ToolCallRequest> calls) const {
  std::vector<ToolCallResult> results;
  results.reserve(calls.size());
  for (const auto& call : calls) {
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "ToolExecutor: executing tool call", {"tool", call.tool_name},
                {"call_id", call.id});
    results.push_back(co_await execute_tool_call(*registry_, call));
  }
  co_return results;
}

asio::awaitable<std::vector<ToolCallResult>> ToolExecutor::execute_parallel(std::vector<ToolCallRequest> calls) const {
  std::vector<ToolCallResult> results(calls.size());
  if (calls.empty()) co_return results;

  struct Finished {
    std::size_t index;
    std::optional<ToolCallResult> result;
    std::string failure;
  };
  // Room for every task's outcome, so a finishing task never waits and never loses its result.
  auto done = std::make_shared<core::async::Channel<Finished>>(calls.size());
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::uint64_t task = next_task_id.fetch_add(1, std::memory_order_relaxed);
    auto body = [](std::shared_ptr<const ToolRegistry> registry, ToolCallRequest call) -> asio::awaitable<ToolCallResult> {
      RUDIVIR_LOG(LogLevel::Debug, kTarget, "ToolExecutor: executing tool call (parallel)", {"tool", call.tool_name},
                  {"call_id", call.id});
      co_return co_await execute_tool_call(*registry, call);
    };
    asio::co_spawn(executor, body(registry_, calls[i]),
                   [done, i, task](std::exception_ptr failure, ToolCallResult result) {
                     Finished finished{i, std::nullopt, {}};
                     if (failure) {
                       finished.failure = describe_failure(task, failure);
                     } else {
                       finished.result = std::move(result);
                     }
                     (void)done->try_send(std::move(finished));
                   });
  }

  for (std::size_t collected = 0; collected < calls.size(); ++collected) {
    auto finished = co_await done->receive();
    if (!finished) break;  // the channel is never closed while this waits
    if (finished->result) {
      results[finished->index] = std::move(*finished->result);
      continue;
    }
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "ToolExecutor: task panicked", {"error", finished->failure});
    results[finished->index] =
        ToolCallResult{"", "", Value(fmt::format("task panicked: {}", finished->failure)), true};
  }
  co_return results;
}

std::string ToolOutputConfig::process(std::string_view tool_name, std::string_view tool_call_id,
                                      std::string_view raw_output) const {
  std::string body;
  const std::uint64_t n = raw_output.size();
  if (n > max_output_bytes) {
    std::size_t k = max_output_bytes >= 80 ? static_cast<std::size_t>(max_output_bytes - 80) : 0;
    // Never split a character: step back over continuation bytes to its first byte.
    for (int step = 0; step < 3 && k > 0 && (static_cast<unsigned char>(raw_output[k]) & 0xC0) == 0x80; ++step) --k;
    body.reserve(k + 64);
    body.append(raw_output.substr(0, k));
    body += fmt::format("\n\n[truncated: showing {} of {} characters]", k, n);
  } else {
    body.assign(raw_output);
  }
  if (!wrap_delimiters) return body;

  std::string out;
  out.reserve(body.size() + tool_name.size() + tool_call_id.size() + 64);
  out += "<tool_output source=\"";
  escape_attribute(out, tool_name);
  out += "\" tool_call_id=\"";
  escape_attribute(out, tool_call_id);
  out += "\">\n";
  append_output(out, body);
  out += "\n</tool_output>";
  return out;
}

}  // namespace rudivir::morvel
