// The clearance enforcer: per agent, the highest data-access clearance granted. A grant
// only ever raises the held level; an agent never granted anything is refused at every
// level, public included.
#pragma once

#include <expected>
#include <optional>

#include "core/sharded_map.h"
#include "morvel_agents/governance/common.h"
#include "zelk/clearance.h"

namespace rudivir::morvel_agents {

// Public (0) < Restricted < Confidential < Secret < TopSecret (4); named "public" ...
// "top_secret" (zelk::parse_classification_level reads the text forms).
using ClearanceLevel = zelk::ClassificationLevel;

class ClearanceEnforcer {
 public:
  // Keeps the larger of the held and the given level.
  void set_clearance(const core::Uuid& agent_id, ClearanceLevel level);
  std::optional<ClearanceLevel> get_clearance(const core::Uuid& agent_id) const;
  // ClearanceNotEstablished without a stored level, ClearanceViolation below `required`.
  std::expected<void, ExecutorError> check_access(const core::Uuid& agent_id, ClearanceLevel required) const;
  std::size_t agent_count() const { return levels_.size(); }

 private:
  core::ShardedMap<core::Uuid, ClearanceLevel, std::hash<core::Uuid>> levels_;
};

}  // namespace rudivir::morvel_agents
