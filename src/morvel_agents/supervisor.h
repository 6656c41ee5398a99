// The one-call entry of governed orchestration: a supervisor owns one set of governance
// components and runs an objective through a plan monitor with those components
// attached, returning the plan's results (or why it did not complete) with counters
// read back from the components.
//
//   GovernedSupervisor supervisor("gpt-4o", 10.0);
//   auto result = co_await supervisor.run(client, "objective", {}, executor);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "morvel_agents/governance/hooks.h"
#include "morvel_agents/monitor.h"

namespace rudivir::morvel_agents {

struct SupervisorConfig {
  std::string model;
  double budget_usd = 0.0;
  ClearanceLevel clearance = ClearanceLevel::Restricted;
  std::uint64_t max_agents = 50;
  std::uint32_t max_recovery_cycles = 3;
};

struct SupervisorResult {
  core::JsonText output;
  std::uint64_t audit_record_count = 0;
  std::uint64_t cascade_event_count = 0;
  double budget_remaining_pct = 0.0;
  std::uint64_t agents_spawned = 0;  // agent records, terminal or not
  std::uint64_t dereliction_warning_count = 0;  // the detector keeps no log of warnings
  std::uint64_t bypass_approvals = 0;
};

class GovernedSupervisor {
 public:
  // An unusable budget (not finite, negative, too large) allocates nothing.
  GovernedSupervisor(std::string model, double budget_usd);

  GovernedSupervisor& with_clearance(ClearanceLevel level);
  // Takes effect in the lifecycle manager at once.
  GovernedSupervisor& with_max_agents(std::uint64_t max_agents);
  GovernedSupervisor& with_max_recovery_cycles(std::uint32_t cycles);

  SupervisorConfig config() const { return config_; }
  const GovernanceComponents& components() const noexcept { return components_; }
  GovernanceSnapshot governance_snapshot() const;
  SupervisorResult build_result(core::JsonText output) const;

  // Resets the budget consumption (the allocation stays), builds fresh hooks and a
  // monitor, and runs it. A completed plan outputs its results object; any other
  // outcome the object {"error":..,"outcome":..,"recovery_cycles":..,"success":false}
  // (a JSON value, keys in byte order). The
  // monitor's errors pass through unchanged. The supervisor must outlive the run.
  boost::asio::awaitable<std::expected<SupervisorResult, ExecutorError>> run(
      std::shared_ptr<const morvel::LlmClient> client, std::string objective, std::vector<std::string> context_keys,
      NodeExecutor executor) const;

 private:
  SupervisorConfig config_;
  GovernanceComponents components_;
};

}  // namespace rudivir::morvel_agents
