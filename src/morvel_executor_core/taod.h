// One agent run: the think-act-observe-decide loop over a language model and the agent's
// tools, its configuration and result records, and the memory lifecycle that hears how
// each tool call and the run itself ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "morvel/tool_registry.h"
#include "morvel/agent_memory.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/client.h"
#include "morvel/llm/error.h"
#include "morvel/outbound_effect.h"

namespace rudivir::morvel_executor_core {

using morvel::MorvelError;

// The log target of the loop's own events.
inline constexpr std::string_view kTaodTarget = "morvel_executor_core::taod";

struct TaodConfig {
  std::string model;
  std::uint32_t max_iterations = 10;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  std::optional<std::string> system_prompt;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  // Handed to the client per request; never logged.
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
};

// Checks the iteration cap, then that a model is named (blanks pass), then the time limit;
// the first failure is a Configuration error.
std::expected<void, MorvelError> validate_taod_config(const TaodConfig& config);

struct TaodResult {
  std::string final_response;
  std::vector<std::string> tool_calls;  // every attempted call, refused and failed ones included
  std::vector<morvel::ToolCallRecord> tool_call_records;
  std::chrono::nanoseconds elapsed{0};
  // The usage of the last model call only; what the whole run used is `TaodRunReport`'s.
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint32_t iterations = 0;
};

// The result as it crosses process and language boundaries (no tool call records).
struct TaodResultWire {
  std::string final_response;
  std::uint32_t iterations = 0;
  std::vector<std::string> tool_calls;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  friend bool operator==(const TaodResultWire&, const TaodResultWire&) = default;
};

TaodResultWire to_wire(const TaodResult& result);
// The same, moving the response and the tool names instead of copying them.
TaodResultWire to_wire(TaodResult&& result);
std::string to_json(const TaodResultWire& wire);
// An object (keys in any order, unknown keys skipped, the token counts defaulting to 0) or
// an array of four to six values in field order.
std::expected<TaodResultWire, core::JsonError> taod_result_wire_from_json(std::string_view text);

// The section, a blank line and the base when both are present; the one present; or nothing.
std::optional<std::string> join_prompt_sections(const std::optional<std::string>& base,
                                                const std::optional<std::string>& section);

// Chooses which registered tools are offered to the model.
class ToolHydrator {
 public:
  virtual ~ToolHydrator() = default;
  // Searches the registered tools for `query`, activates up to `top_k` of them for later
  // requests and answers the names it activated.
  virtual std::vector<std::string> search_and_activate(std::string_view query, std::size_t top_k) = 0;
  // The definitions of the tools active now.
  virtual std::vector<morvel::ToolDefinition> active_tool_definitions() const = 0;
};

using Digest = std::array<std::uint8_t, 32>;
Digest sha256_digest(std::string_view text);

// One tool call as the lifecycle hears it.
struct ToolCallOutcome {
  enum class Status : std::uint8_t { Succeeded = 0, Failed = 1 };
  enum class Reason : std::uint8_t { Refused = 0, InterceptorFailed = 1, ToolFailed = 2 };
  Status status = Status::Succeeded;
  std::optional<Reason> reason;  // when failed
  // Succeeded: of the result's JSON text; failed (not refused): of the error text sent back.
  std::optional<Digest> digest;
  morvel::ToolCallRequest call;
};

// How one run ended.
namespace outcome {
struct Completed {
  Digest response;
};
struct MaxIterations {
  std::uint32_t limit = 0;
};
struct TimedOut {
  std::uint64_t elapsed_ms = 0;
  std::uint64_t limit_ms = 0;
};
struct ModelFailed {
  Digest error;
};
struct GovernanceDenied {
  morvel::OutboundEffectKind kind = morvel::OutboundEffectKind::LlmCall;
  std::optional<Digest> error;        // only when the interceptor itself failed
  std::optional<std::string> target;  // the memory key of a memory write
};
struct MemoryWriteFailed {
  Digest error;
  std::string key;
};
struct CallerGone {
  std::uint32_t completed_iterations = 0;
};
struct Panicked {
  Digest message;
};
struct Dropped {};
}  // namespace outcome

using TaodOutcome = std::variant<outcome::Completed, outcome::MaxIterations, outcome::TimedOut, outcome::ModelFailed,
                                 outcome::GovernanceDenied, outcome::MemoryWriteFailed, outcome::CallerGone,
                                 outcome::Panicked, outcome::Dropped>;

// Hears every tool call of a run and, once, its end. Neither operation can fail; the run
// awaits each before it goes on. One lifecycle may serve several runners.
class MemoryLifecycle {
 public:
  virtual ~MemoryLifecycle() = default;
  virtual boost::asio::awaitable<void> record_tool_outcome(const ToolCallOutcome& outcome) = 0;
  virtual boost::asio::awaitable<void> finalize(const TaodOutcome& outcome) = 0;
};

// The text whose digest a guard dropped during unwinding reports.
inline constexpr std::string_view kFinalizeGuardPanicText =
    "FinalizeGuard dropped without finalize() while the current thread was panicking; no panic payload is "
    "available inside Drop";

// Still reports an end when a run's task is destroyed or unwinds before it reported one:
// Dropped, or Panicked while an exception escapes. The report runs as a detached task on
// the executor the guard keeps, or inline when that executor has stopped.
class FinalizeGuard {
 public:
  FinalizeGuard(std::shared_ptr<MemoryLifecycle> lifecycle, boost::asio::any_io_executor executor)
      : lifecycle_(std::move(lifecycle)), executor_(std::move(executor)), exceptions_(std::uncaught_exceptions()) {}
  FinalizeGuard(const FinalizeGuard&) = delete;
  FinalizeGuard& operator=(const FinalizeGuard&) = delete;
  ~FinalizeGuard();

  bool armed() const noexcept { return lifecycle_ != nullptr; }
  // Disarms the guard: the caller reports the end itself.
  std::shared_ptr<MemoryLifecycle> take() noexcept { return std::move(lifecycle_); }

 private:
  std::shared_ptr<MemoryLifecycle> lifecycle_;
  boost::asio::any_io_executor executor_;
  int exceptions_;
};

// One agent's runner; a run borrows it exclusively.
struct TaodRunner {
  TaodConfig config;
  // Placed before the system prompt of the next run, which takes it out.
  std::optional<std::string> pending_system_section;
  std::shared_ptr<const morvel::LlmClient> client;
  std::shared_ptr<const morvel::ToolRegistry> tools = std::make_shared<morvel::ToolRegistry>();
  // None: the runner keeps no memory, and its runs neither write nor gate a memory write.
  std::shared_ptr<morvel::AgentMemory> memory = std::make_shared<morvel::SessionMemory>();
  std::shared_ptr<ToolHydrator> hydrator;
  // Asked before every model call, tool call and memory write. Without one, the client's
  // own egress hook gates the run, so governance is never dropped by building a runner.
  std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor;
  std::shared_ptr<MemoryLifecycle> lifecycle;

  // The interceptor the run consults: its own, else the client's.
  std::shared_ptr<const morvel::OutboundEffectInterceptor> effective_interceptor() const;
};

// A finished run: its result, and the usage of every model call it made, added up (each
// field the sum of what the calls reported).
struct TaodRunReport {
  TaodResult result;
  morvel::TokenUsage run_usage;
};

// The blocking run: the final answer, or the error that ended the run.
boost::asio::awaitable<std::expected<TaodResult, MorvelError>> taod_run(TaodRunner& runner, std::string goal);
// The same run, reporting what all of its model calls used as well.
boost::asio::awaitable<std::expected<TaodRunReport, MorvelError>> taod_run_report(TaodRunner& runner,
                                                                                 std::string goal);

}  // namespace rudivir::morvel_executor_core

template <>
struct rudivir::core::RecordTraits<rudivir::morvel_executor_core::TaodResultWire> {
  using W = rudivir::morvel_executor_core::TaodResultWire;
  static constexpr std::string_view name = "TaodResultWire";
  static constexpr auto fields = std::make_tuple(
      field("final_response", &W::final_response), field("iterations", &W::iterations),
      field("tool_calls", &W::tool_calls), field("elapsed_ms", &W::elapsed_ms),
      field_default("prompt_tokens", &W::prompt_tokens), field_default("completion_tokens", &W::completion_tokens));
};
