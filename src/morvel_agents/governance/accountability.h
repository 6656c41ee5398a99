// The accountability tracker: which agents hold which D/T/R position, and a log of what
// each agent did there and how it ended. Addresses are validated ignoring case but stored
// and compared exactly as written, so "d1-r1" and "D1-R1" are two positions.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sharded_map.h"
#include "morvel_agents/governance/common.h"

namespace rudivir::morvel_agents {

// A chain of roles (R1, R1-R2) or a department with optional teams and a role, followed
// by further department or team-and-role groups (D1-R1, D1-T1-R1, D1-R1-D2-R1), letters in
// either case, digits of any script. Errors are governance violations: "address must not
// be empty", "invalid D/T/R address format: '{}'. Expected ZELK pattern like D1-R1 or
// D1-T1-R1".
std::expected<void, ExecutorError> validate_dtr_address(std::string_view address);

namespace internal {
// The check behind validate_dtr_address (a linear reader for ASCII text, the pattern
// otherwise) and the pattern alone, for tests that hold the one against the other.
bool dtr_address_matches(std::string_view address);
bool dtr_address_matches_pattern(std::string_view address);
}  // namespace internal

struct AccountabilityOutcome {
  enum class Kind : std::uint8_t { Success, Failure, Escalated, Cascaded };
  Kind kind = Kind::Success;
  std::string detail;  // Failure, Escalated

  static AccountabilityOutcome success() { return {Kind::Success, {}}; }
  static AccountabilityOutcome failure(std::string detail) { return {Kind::Failure, std::move(detail)}; }
  static AccountabilityOutcome escalated(std::string detail) { return {Kind::Escalated, std::move(detail)}; }
  static AccountabilityOutcome cascaded() { return {Kind::Cascaded, {}}; }
  friend bool operator==(const AccountabilityOutcome&, const AccountabilityOutcome&) = default;
};

struct AccountabilityRecord {
  std::string address;
  core::Uuid agent_id;
  std::string action;
  AccountabilityOutcome outcome;
  core::Timestamp timestamp;
};

class AccountabilityTracker {
 public:
  explicit AccountabilityTracker(GovernanceClock clock = system_governance_clock()) : clock_(std::move(clock)) {}

  // Assigning an agent twice to one address keeps one entry.
  std::expected<void, ExecutorError> assign(std::string_view address, const core::Uuid& agent_id);
  // Whether the agent was assigned there; an address left empty is removed.
  bool unassign(std::string_view address, const core::Uuid& agent_id);
  // Ascending by the UUID's bytes; empty for an unknown address.
  std::vector<core::Uuid> lookup(std::string_view address) const;
  // fn(std::span<const core::Uuid>) with what lookup would return, under the address's read
  // lock, for a caller that copies the ids where it likes rather than into a new vector.
  template <typename Fn>
  void visit_assigned(std::string_view address, Fn&& fn) const {
    if (!assignments_.find_shared(address, [&](const auto&, const auto& ids) { fn(std::span<const core::Uuid>(ids)); }))
      fn(std::span<const core::Uuid>());
  }

  std::expected<void, ExecutorError> record_action(std::string_view address, const core::Uuid& agent_id,
                                                   std::string action, AccountabilityOutcome outcome);
  std::expected<void, ExecutorError> record_outcome(const core::Uuid& agent_id, AccountabilityOutcome outcome,
                                                    std::string_view address, std::string action) {
    return record_action(address, agent_id, std::move(action), std::move(outcome));
  }
  std::vector<AccountabilityRecord> records_for_agent(const core::Uuid& agent_id) const;
  std::vector<AccountabilityRecord> records_for_address(std::string_view address) const;
  std::size_t record_count() const { return records_.size(); }
  std::size_t assignment_count() const { return assignments_.size(); }

 private:
  GovernanceClock clock_;
  core::ShardedMap<std::string, std::vector<core::Uuid>> assignments_;
  AppendLog<AccountabilityRecord> records_;
};

}  // namespace rudivir::morvel_agents
