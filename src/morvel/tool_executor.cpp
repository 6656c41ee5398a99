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

namespace {

// The handler's argument map: an object as it is, any other value as {"input": value}.
ValueMap argument_map(Value arguments) {
  if (auto* object = arguments.as_object()) return std::move(*object);
  ValueMap map;
  map.insert("input", std::move(arguments));
  return map;
}

asio::awaitable<std::expected<Value, MorvelError>> invoke_with(const ToolDef& tool, Value arguments) {
  if (!tool.handler) co_return std::unexpected(MorvelError{MorvelError::Kind::ToolExecution, "tool has no handler"});
  // Built in its own statement: no temporary with a destructor inside the co_await (GCC 12).
  auto pending = tool.handler(argument_map(std::move(arguments)));
  co_return co_await std::move(pending);
}

// One call the caller hands over whole, so its id, name and arguments move into the result
// and the handler instead of being copied. A spawned task (`parallel`, which also names its
// log line) owns the registry through `registry`; other callers pass a non-owning pointer.
asio::awaitable<ToolCallResult> run_owned_call(std::shared_ptr<const ToolRegistry> registry, ToolCallRequest call,
                                               bool parallel) {
  if (parallel) {
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "ToolExecutor: executing tool call (parallel)", {"tool", call.tool_name},
                {"call_id", call.id});
  }
  auto tool = registry->find(call.tool_name);
  if (!tool) {
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "ToolExecutor: tool not found", {"tool", call.tool_name},
                {"call_id", call.id});
    Value text(fmt::format("tool not found: {}", call.tool_name));
    co_return ToolCallResult{std::move(call.id), std::move(call.tool_name), std::move(text), true};
  }
  // The handler runs inline, without a frame of its own between it and this call. Its
  // awaitable is built in its own statement: no temporary with a destructor may sit inside
  // a co_await expression (GCC 12 destroys some twice).
  std::expected<Value, MorvelError> outcome =
      std::unexpected(MorvelError{MorvelError::Kind::ToolExecution, "tool has no handler"});
  if (call.malformed_arguments) {
    outcome = std::unexpected(malformed_arguments_error(call));
  } else if (tool->handler) {
    auto pending = tool->handler(argument_map(std::move(call.arguments)));
    outcome = co_await std::move(pending);
  }
  if (!outcome) {
    std::string text = outcome.error().message();
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "ToolExecutor: tool execution failed", {"tool", call.tool_name},
                {"call_id", call.id}, {"error", text});
    co_return ToolCallResult{std::move(call.id), std::move(call.tool_name), Value(std::move(text)), true};
  }
  RUDIVIR_LOG(LogLevel::Debug, kTarget, "ToolExecutor: tool execution succeeded", {"tool", call.tool_name},
              {"call_id", call.id});
  co_return ToolCallResult{std::move(call.id), std::move(call.tool_name), std::move(*outcome), false};
}

// What the spawned calls of one parallel run share: one slot per call, written only by its
// task, and a countdown whose last step wakes the waiting run. Tasks own it, so they may
// finish after an abandoned wait.
struct ParallelRun {
  struct Slot {
    std::optional<ToolCallResult> result;
    std::string failure;  // when the task threw or was cancelled
  };
  explicit ParallelRun(std::size_t calls) : slots(calls), remaining(calls) {}

  std::vector<Slot> slots;
  std::atomic<std::size_t> remaining;
  core::async::Channel<bool> all_done{1};
};

}  // namespace

MorvelError malformed_arguments_error(const ToolCallRequest& call) {
  return MorvelError{MorvelError::Kind::ToolExecution,
                     fmt::format("{}: tool arguments are not valid JSON: {}", call.tool_name,
                                 call.malformed_arguments.value_or(""))};
}

namespace {

asio::awaitable<std::expected<Value, MorvelError>> refuse_malformed(MorvelError error) { co_return std::unexpected(std::move(error)); }

}  // namespace

asio::awaitable<std::expected<Value, MorvelError>> invoke_tool(const ToolDef& tool, const ToolCallRequest& call) {
  if (call.malformed_arguments) return refuse_malformed(malformed_arguments_error(call));
  // The arguments come parsed from JSON, so they are already a Value; only the shape changes.
  return invoke_with(tool, call.arguments.clone());
}

asio::awaitable<ToolCallResult> execute_tool_call(const ToolRegistry& registry, const ToolCallRequest& call) {
  return run_owned_call(std::shared_ptr<const ToolRegistry>(std::shared_ptr<void>(), &registry), call, false);
}

asio::awaitable<std::vector<ToolCallResult>> ToolExecutor::execute(std::vector<ToolCallRequest> calls) const {
  std::vector<ToolCallResult> results;
  results.reserve(calls.size());
  for (auto& call : calls) {
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "ToolExecutor: executing tool call", {"tool", call.tool_name},
                {"call_id", call.id});
    auto pending = run_owned_call(registry_, std::move(call), false);
    results.push_back(co_await std::move(pending));
  }
  co_return results;
}

asio::awaitable<std::vector<ToolCallResult>> ToolExecutor::execute_parallel(std::vector<ToolCallRequest> calls) const {
  std::vector<ToolCallResult> results(calls.size());
  if (calls.empty()) co_return results;

  auto run = std::make_shared<ParallelRun>(calls.size());
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::uint64_t task = next_task_id.fetch_add(1, std::memory_order_relaxed);
    // The task keeps the registry alive: it may outlive an abandoned wait.
    asio::co_spawn(executor, run_owned_call(registry_, std::move(calls[i]), true),
                   [run, i, task](std::exception_ptr failure, ToolCallResult result) {
                     ParallelRun::Slot& slot = run->slots[i];
                     if (failure) {
                       slot.failure = describe_failure(task, failure);
                     } else {
                       slot.result = std::move(result);
                     }
                     // The channel's lock orders every slot write before the waiter's reads.
                     if (run->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) (void)run->all_done.try_send(true);
                   });
  }

  if (!run->all_done.try_receive()) {
    auto woken = co_await run->all_done.receive();
    // Cancelled: the tasks go on writing their slots, so none is read; their results are dropped.
    if (!woken) co_return results;
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ParallelRun::Slot& slot = run->slots[i];
    if (slot.result) {
      results[i] = std::move(*slot.result);
      continue;
    }
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "ToolExecutor: task panicked", {"error", slot.failure});
    results[i] = ToolCallResult{"", "", Value(fmt::format("task panicked: {}", slot.failure)), true};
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
