/*
 * Turns the time since an agent's last recorded activity into warnings. record_activity stamps the
 * agent with the detector's clock, check_agent measures from that stamp to the time it is given,
 * and count_neglect draws the severity from a tally kept per agent and duty. A check is therefore
 * not a pure query: each warning raises the tally, so a second check during the same silence
 * reports a higher severity until Critical is reached.
 */
#include "morvel_agents/governance/dereliction.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/float_format.h"

namespace rudivir::morvel_agents {

std::string_view duty_text(DutyType duty) noexcept {
  // Indexed by the enumerator's value, so the order must follow DutyType.
  static constexpr std::array<std::string_view, 4> texts{"respond_to_messages", "report_progress", "respect_budget",
                                                         "complete_assigned_tasks"};
  return texts[static_cast<std::size_t>(duty)];
}

std::string_view severity_text(DerelictionSeverity severity) noexcept {
  static constexpr std::array<std::string_view, 3> texts{"Warning", "Serious", "Critical"};
  return texts[static_cast<std::size_t>(severity)];
}

std::expected<std::shared_ptr<DerelictionDetector>, std::string> DerelictionDetector::create(DerelictionConfig config,
                                                                                             GovernanceClock clock) {
  if (!std::isfinite(config.budget_overspend_threshold))
    return std::unexpected(fmt::format("budget_overspend_threshold must be finite, got: {}",
                                       core::display_float(config.budget_overspend_threshold)));
  return std::make_shared<DerelictionDetector>(config, std::move(clock));
}

void DerelictionDetector::record_activity(const core::Uuid& agent_id) {
  last_activity_.insert_or_assign(agent_id, clock_());
}

// The severity comes from the count before this call: 0 gives Warning, 1 Serious, 2 or more
// Critical. Reading and raising it in one exclusive section keeps two concurrent checks from
// seeing the same count.
DerelictionSeverity DerelictionDetector::count_neglect(const core::Uuid& agent_id, DutyType duty) {
  return neglect_.with_shard_exclusive(agent_id, [&](auto& map) {
    std::uint32_t& count = map[agent_id][std::string(duty_text(duty))];
    const std::uint32_t previous = count;
    // Stops at the maximum, since wrapping to 0 would restart the duty at Warning.
    if (count != UINT32_MAX) ++count;
    return previous == 0 ? DerelictionSeverity::Warning
                         : previous == 1 ? DerelictionSeverity::Serious : DerelictionSeverity::Critical;
  });
}

std::vector<DerelictionWarning> DerelictionDetector::check_agent(const core::Uuid& agent_id, core::Timestamp at) {
  std::optional<core::Timestamp> last;
  last_activity_.find_shared(agent_id, [&](const auto&, core::Timestamp t) { last = t; });
  if (!last) return {};
  auto nanos = [](core::Timestamp t) { return static_cast<__int128>(t.secs) * 1'000'000'000 + t.nanos; };
  const __int128 elapsed = nanos(at) - nanos(*last);
  // Must come before the unsigned cast below, where a negative span would turn into a huge one and
  // reach the limits.
  if (elapsed < 0) return {};
  const double elapsed_secs = static_cast<double>(elapsed) / 1e9;
  auto secs = [](const core::Duration& d) { return static_cast<double>(d.as_nanos()) / 1e9; };

  struct Threshold {
    const core::Duration& limit;
    DutyType duty;
    const char* evidence;
  };
  const Threshold thresholds[] = {
      {config_.heartbeat_timeout, DutyType::RespondToMessages, "no activity for {:.0f}s (heartbeat timeout: {:.0f}s)"},
      {config_.progress_interval, DutyType::ReportProgress, "no progress report for {:.0f}s (interval: {:.0f}s)"},
      {config_.max_idle_time, DutyType::CompleteAssignedTasks, "idle for {:.0f}s (max idle: {:.0f}s)"},
  };
  std::vector<DerelictionWarning> out;
  for (const auto& t : thresholds) {
    // Compared in whole nanoseconds; the doubles serve the text only. A silence equal to the limit
    // counts: with the default limits, exactly 300 s gives two warnings.
    if (static_cast<unsigned __int128>(elapsed) < t.limit.as_nanos()) continue;
    out.push_back(DerelictionWarning{agent_id, t.duty, count_neglect(agent_id, t.duty),
                                     fmt::format(fmt::runtime(t.evidence), elapsed_secs, secs(t.limit)), at});
  }
  return out;
}

}  // namespace rudivir::morvel_agents
