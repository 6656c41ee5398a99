// The dereliction detector: notices agents that stopped doing their duty. A check compares
// the silence since the agent's last reported activity with three thresholds and returns
// one warning per threshold reached; the severity of each grows with the number of times
// that duty was found neglected for that agent (Warning, Serious, then Critical) and
// never falls back, not even after new activity.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/sharded_map.h"
#include "morvel_agents/governance/common.h"

namespace rudivir::morvel_agents {

struct DerelictionConfig {
  core::Duration heartbeat_timeout = core::Duration::from_secs(60);
  core::Duration progress_interval = core::Duration::from_secs(300);
  core::Duration max_idle_time = core::Duration::from_secs(600);
  double budget_overspend_threshold = 1.1;  // kept for callers that judge spending
};

enum class DutyType : std::uint8_t { RespondToMessages, ReportProgress, RespectBudget, CompleteAssignedTasks };
// "respond_to_messages", "report_progress", "respect_budget", "complete_assigned_tasks".
std::string_view duty_text(DutyType duty) noexcept;

enum class DerelictionSeverity : std::uint8_t { Warning, Serious, Critical };
// "Warning", "Serious", "Critical".
std::string_view severity_text(DerelictionSeverity severity) noexcept;

struct DerelictionWarning {
  core::Uuid agent_id;
  DutyType duty = DutyType::RespondToMessages;
  DerelictionSeverity severity = DerelictionSeverity::Warning;
  std::string evidence;
  core::Timestamp detected_at;
};

class DerelictionDetector {
 public:
  // Refuses a non-finite overspend threshold: "budget_overspend_threshold must be finite, got: {}".
  static std::expected<std::shared_ptr<DerelictionDetector>, std::string> create(
      DerelictionConfig config = {}, GovernanceClock clock = system_governance_clock());

  void record_activity(const core::Uuid& agent_id);
  // Nothing for an agent without reported activity or a check dated before it.
  std::vector<DerelictionWarning> check_agent(const core::Uuid& agent_id, core::Timestamp at);
  std::vector<DerelictionWarning> check_agent_now(const core::Uuid& agent_id) { return check_agent(agent_id, clock_()); }
  const DerelictionConfig& config() const noexcept { return config_; }

  DerelictionDetector(DerelictionConfig config, GovernanceClock clock)
      : config_(config), clock_(std::move(clock)) {}

 private:
  DerelictionSeverity count_neglect(const core::Uuid& agent_id, DutyType duty);

  DerelictionConfig config_;
  GovernanceClock clock_;
  core::ShardedMap<core::Uuid, core::Timestamp, std::hash<core::Uuid>> last_activity_;
  core::ShardedMap<core::Uuid, std::map<std::string, std::uint32_t, std::less<>>, std::hash<core::Uuid>> neglect_;
};

}  // namespace rudivir::morvel_agents
