// A conversation kept within a budget without a model: recent turns stay verbatim,
// long tool results are cut when added, and compaction folds the oldest turns into a
// plain-text summary. Token counts are estimates of one token per four bytes.
//
// Beside it, the context authorisation of a governed plan run: every context key a
// subtask declares must be within the orchestrator's clearance; the first that is not
// halts the run, and both outcomes are audited.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "morvel_agents/governance/hooks.h"
#include "morvel_agents/plan_records.h"
#include "morvel_executor_core/executor_error.h"

namespace rudivir::morvel_agents {

struct HistoryConfig {
  std::uint64_t max_verbatim_turns = 50;
  std::uint64_t max_context_tokens = 100000;
  std::uint64_t max_tool_result_chars = 10000;  // bytes of UTF-8
  std::uint64_t summary_target_tokens = 2000;   // kept and shown only
};

enum class HistoryRole : std::uint8_t { System, User, Assistant, Tool };
std::string_view history_role_text(HistoryRole role) noexcept;  // "system", ...
// The text with ASCII letters lower-cased, then one of the four words; otherwise
// "unknown role: '{}'" around the lower-cased text.
std::expected<HistoryRole, std::string> parse_history_role(std::string_view text);

struct HistoryTurn {
  HistoryRole role = HistoryRole::User;
  std::string content;  // as stored, possibly cut
  std::uint64_t token_estimate = 0;
  core::Timestamp timestamp;
  bool truncated = false;
};

class ConversationHistory {
 public:
  explicit ConversationHistory(HistoryConfig config = {}) : config_(config) {}

  // A tool result longer than the limit keeps its longest prefix ending on a character
  // boundary plus "... [truncated]". Never compacts.
  void add_turn(HistoryRole role, std::string content);
  std::uint64_t total_token_estimate() const noexcept;
  bool needs_compaction() const noexcept;
  // Folds all but the newest max_verbatim_turns turns into the summary, one
  // "role: content" line each; does nothing when there are no more turns than that.
  void compact();
  std::size_t len() const noexcept { return turns_.size(); }

  const HistoryConfig& config() const noexcept { return config_; }
  const std::deque<HistoryTurn>& turns() const noexcept { return turns_; }
  const std::optional<std::string>& summary() const noexcept { return summary_; }
  std::uint64_t summary_token_estimate() const noexcept { return summary_tokens_; }

 private:
  HistoryConfig config_;
  std::deque<HistoryTurn> turns_;
  std::optional<std::string> summary_;
  std::uint64_t summary_tokens_ = 0;
};

// Without hooks the subtasks pass unchecked. With them, each declared key must be
// classified at most the orchestrator's clearance (no clearance record denies all);
// the first failing key ends with a governance violation and a "clearance_violation"
// audit record, a pass leaves one "governance_decision" record.
std::expected<std::vector<Subtask>, morvel_executor_core::ExecutorError> authorize_context_keys(
    const GovernanceHooks* hooks, std::vector<Subtask> subtasks);

}  // namespace rudivir::morvel_agents
