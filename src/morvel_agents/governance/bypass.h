// The bypass manager: the queue of actions governance put on hold, each settled by a named
// human decision. An approval needs an approver that names somebody (letters or digits,
// no control or invisible characters) and is refused once the hold's timeout has passed;
// a rejection needs a non-blank rejecter and works on expired holds too. A hold is decided
// at most once: approve and reject move it out of the pending list under both locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/value.h"
#include "morvel_agents/governance/common.h"

namespace rudivir::morvel_agents {

struct HeldAction {
  core::Uuid id;
  core::Uuid agent_id;
  std::string action_description;
  core::Timestamp held_at;
  std::optional<core::Duration> timeout;  // absent: never expires
  std::optional<core::Value> context;
  bool with_context = false;
};

struct BypassRecord {
  core::Uuid held_action_id;
  std::string approved_by;  // trimmed
  std::string justification;
  core::Timestamp approved_at;
  std::optional<core::Timestamp> caller_time;
};

struct RejectionRecord {
  core::Uuid held_action_id;
  std::string rejected_by;  // as written
  std::string reason;
  core::Timestamp rejected_at;
};

class BypassManager {
 public:
  explicit BypassManager(GovernanceClock clock = system_governance_clock()) : clock_(std::move(clock)) {}

  std::expected<core::Uuid, ExecutorError> hold(const core::Uuid& agent_id, std::string description,
                                                core::Duration timeout);
  // Never expires.
  std::expected<core::Uuid, ExecutorError> hold_with_context(const core::Uuid& agent_id, std::string description,
                                                             core::Value context);
  // Governance violations: "approved_by {reason} (anonymous bypass is blocked)", "held action
  // {} not found in pending queue", "held action {} has timed out and can no longer be
  // approved" (the expired hold is dropped from the queue).
  std::expected<BypassRecord, ExecutorError> approve(const core::Uuid& held_id, std::string_view approved_by,
                                                     std::string justification,
                                                     std::optional<core::Timestamp> caller_time = std::nullopt);
  // "rejected_by must not be empty (no anonymous rejections)", or not found.
  std::expected<void, ExecutorError> reject(const core::Uuid& held_id, std::string_view rejected_by,
                                            std::string reason);

  std::vector<HeldAction> pending_holds() const { return pending_.copy(); }
  std::vector<BypassRecord> approvals() const { return approved_.copy(); }
  std::vector<RejectionRecord> rejections() const { return rejected_.copy(); }
  std::size_t pending_count() const { return pending_.size(); }
  std::size_t approved_count() const { return approved_.size(); }
  std::size_t rejected_count() const { return rejected_.size(); }

 private:
  std::expected<core::Uuid, ExecutorError> place(HeldAction action);

  GovernanceClock clock_;
  AppendLog<HeldAction> pending_;  // removal happens through with_exclusive
  AppendLog<BypassRecord> approved_;
  AppendLog<RejectionRecord> rejected_;
};

}  // namespace rudivir::morvel_agents
