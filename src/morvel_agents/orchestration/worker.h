// Worker agents: another agent wrapped under a checked name and a sanitised capability
// description, with a status and progress that observers read while it runs, and the
// governance gate asked before every run.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "morvel_agents/orchestration/agent_common.h"
#include "morvel_agents/orchestration/sanitize.h"

namespace rudivir::morvel_agents {

inline constexpr std::string_view kWorkerTarget = "morvel_agents::orchestration::worker";

enum class WorkerStatus : std::uint32_t { Idle = 0, Working = 1, Failed = 2 };
// "idle", "working", "failed".
std::string_view worker_status_name(WorkerStatus status) noexcept;

struct WorkerError {
  enum class Kind : std::uint8_t { InvalidName, InvalidCapability, DuplicateName };
  Kind kind = Kind::InvalidName;
  std::string name;    // InvalidName, DuplicateName
  std::string reason;  // InvalidName
  CapabilityDescriptionError capability;  // InvalidCapability
  // "invalid worker name \"ab\": ...", "invalid worker capability: ...",
  // "duplicate worker name: a worker named \"x\" is already registered".
  std::string message() const;
};

// A name of 3 to 64 characters: a lower-case ASCII letter, then lower-case letters,
// digits, "_" or "-".
std::expected<void, WorkerError> validate_worker_name(std::string_view name);

class WorkerAgent final : public BaseAgent, public ContextualAgent {
 public:
  static std::expected<std::shared_ptr<WorkerAgent>, WorkerError> create(std::string name, std::shared_ptr<BaseAgent> agent);

  // Replaces the description by its sanitised form; on failure the old one stays. Set by
  // the owner before the worker is shared.
  std::expected<void, WorkerError> with_description(std::string description);
  void with_governance(std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor) {
    governance_ = std::move(interceptor);
  }

  // Clamped to [0, 1] (not-a-number as 0), stored as a whole percentage.
  void report_progress(float fraction) noexcept;
  float progress() const noexcept;
  WorkerStatus status() const noexcept;
  const std::shared_ptr<BaseAgent>& agent() const noexcept { return agent_; }

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Result run(std::string input) override;
  Result run_with_handle(std::string input, std::shared_ptr<const void> handle) override;
  Result run_in(std::string input, RunContext context) override;

 private:
  WorkerAgent(std::string name, std::string description, std::shared_ptr<BaseAgent> agent)
      : name_(std::move(name)), description_(std::move(description)), agent_(std::move(agent)) {}

  std::string name_;
  std::string description_;
  std::shared_ptr<BaseAgent> agent_;
  std::shared_ptr<const morvel::OutboundEffectInterceptor> governance_;
  std::atomic<std::uint32_t> progress_{0};
  std::atomic<std::uint32_t> status_{0};
};

}  // namespace rudivir::morvel_agents
