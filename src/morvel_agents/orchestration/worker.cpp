/*
 * Wraps an agent as a named worker whose state others can read while it runs. Creation checks the
 * name, then sanitises the wrapped agent's description, so a worker exists only if both pass. A
 * run first asks the governance gate, then marks the worker as working, awaits the agent and
 * records how it ended. Status and progress sit in atomics, so readers need no lock. A refused run
 * returns before touching either of them.
 */
#include "morvel_agents/orchestration/worker.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <cmath>

#include "core/debug_text.h"
#include "core/log.h"

namespace rudivir::morvel_agents {

using core::LogLevel;

namespace {
// One letter plus 2 to 63 further characters gives the 3 to 64 total: "ab" fails, "ab1" passes.
constexpr std::string_view kNamePattern = "^[a-z][a-z0-9_-]{2,63}$";

// Compiled on the first call and shared afterwards; the function-local static makes that first
// compilation happen once even with concurrent callers.
const RE2& name_pattern() {
  static const RE2 pattern{std::string(kNamePattern)};
  return pattern;
}
}  // namespace

std::string_view worker_status_name(WorkerStatus status) noexcept {
  switch (status) {
    case WorkerStatus::Idle: return "idle";
    case WorkerStatus::Working: return "working";
    // Covers Failed and any number outside the enum, in line with how status() maps unknown
    // values.
    default: return "failed";
  }
}

std::string WorkerError::message() const {
  switch (kind) {
    case Kind::InvalidName: return fmt::format("invalid worker name {}: {}", core::debug_str(name), reason);
    case Kind::InvalidCapability: return fmt::format("invalid worker capability: {}", capability.message());
    case Kind::DuplicateName:
      return fmt::format("duplicate worker name: a worker named {} is already registered", core::debug_str(name));
  }
  // Reached for a kind outside the three above, so the function still returns a text.
  return reason;
}

std::expected<void, WorkerError> validate_worker_name(std::string_view name) {
  // The pattern would refuse an empty name as well; the separate test gives it a plainer message.
  if (name.empty()) return std::unexpected(WorkerError{WorkerError::Kind::InvalidName, {}, "worker name must not be empty", {}});
  // FullMatch: "$" alone would let a trailing line feed through.
  if (!RE2::FullMatch(name, name_pattern())) {
    return std::unexpected(WorkerError{WorkerError::Kind::InvalidName, std::string(name),
                                       fmt::format("worker name must match {}", kNamePattern), {}});
  }
  return {};
}

// The name is checked first, so when both name and description are bad the name error is reported.
// The agent must not be null, as its description is read here. The constructor is private, hence
// the plain new. No governance is set yet; with_governance does that.
std::expected<std::shared_ptr<WorkerAgent>, WorkerError> WorkerAgent::create(std::string name,
                                                                             std::shared_ptr<BaseAgent> agent) {
  if (auto valid = validate_worker_name(name); !valid) return std::unexpected(std::move(valid.error()));
  auto description = sanitize_capability_description(agent->description());
  if (!description) return std::unexpected(WorkerError{WorkerError::Kind::InvalidCapability, {}, {}, description.error()});
  return std::shared_ptr<WorkerAgent>(new WorkerAgent(std::move(name), std::move(*description), std::move(agent)));
}

std::expected<void, WorkerError> WorkerAgent::with_description(std::string description) {
  // Sanitised into a local first, so description_ is assigned only after success.
  auto cleaned = sanitize_capability_description(description);
  if (!cleaned) return std::unexpected(WorkerError{WorkerError::Kind::InvalidCapability, {}, {}, cleaned.error()});
  description_ = std::move(*cleaned);
  return {};
}

void WorkerAgent::report_progress(float fraction) noexcept {
  // std::clamp would hand NaN through, and converting NaN to an integer is undefined, so it
  // becomes 0 first. The cast then cuts off the fraction: 0.999 is stored as 99 and 1.5 as 100.
  float clamped = std::isnan(fraction) ? 0.0F : std::clamp(fraction, 0.0F, 1.0F);
  progress_.store(static_cast<std::uint32_t>(clamped * 100.0F));
}

float WorkerAgent::progress() const noexcept { return static_cast<float>(progress_.load()) / 100.0F; }

WorkerStatus WorkerAgent::status() const noexcept {
  // The raw number is tested before the cast, so anything but 0 or 1 reads as Failed.
  const std::uint32_t raw = status_.load();
  return raw <= 1 ? static_cast<WorkerStatus>(raw) : WorkerStatus::Failed;
}

BaseAgent::Result WorkerAgent::run(std::string input) { return run_in(std::move(input), RunContext{}); }

BaseAgent::Result WorkerAgent::run_in(std::string input, RunContext context) {
  // A refusal leaves the status and progress of the previous run in place.
  if (auto refused = llm_call_gate(governance_, name_)) co_return std::unexpected(std::move(*refused));
  status_.store(static_cast<std::uint32_t>(WorkerStatus::Working));
  progress_.store(0);
  const auto start = std::chrono::steady_clock::now();
  auto running = run_agent(agent_, std::move(input), context);
  auto outcome = co_await std::move(running);
  if (!outcome) {
    // Progress is not reset here: it keeps the last value stored during the run, which shows how
    // far the task got.
    status_.store(static_cast<std::uint32_t>(WorkerStatus::Failed));
    RUDIVIR_LOG(LogLevel::Warn, kWorkerTarget, "worker failed task", {"worker", name_},
                {"error", outcome.error().message()});
    co_return outcome;
  }
  progress_.store(100);
  status_.store(static_cast<std::uint32_t>(WorkerStatus::Idle));
  RUDIVIR_LOG(LogLevel::Debug, kWorkerTarget, "worker completed task", {"worker", name_},
              {"duration_ms", whole_millis(std::chrono::steady_clock::now() - start)},
              {"tokens", outcome->total_tokens});
  co_return outcome;
}

// Same steps as run_in, but the agent receives the opaque handle in place of a context, and the
// outcome is not logged here.
BaseAgent::Result WorkerAgent::run_with_handle(std::string input, std::shared_ptr<const void> handle) {
  if (auto refused = llm_call_gate(governance_, name_)) co_return std::unexpected(std::move(*refused));
  status_.store(static_cast<std::uint32_t>(WorkerStatus::Working));
  progress_.store(0);
  auto running = run_agent_with_handle(agent_, std::move(input), std::move(handle));
  auto outcome = co_await std::move(running);
  if (!outcome) {
    status_.store(static_cast<std::uint32_t>(WorkerStatus::Failed));
  } else {
    progress_.store(100);
    status_.store(static_cast<std::uint32_t>(WorkerStatus::Idle));
  }
  co_return outcome;
}

}  // namespace rudivir::morvel_agents
