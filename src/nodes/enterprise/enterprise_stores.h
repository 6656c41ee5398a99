// The records the enterprise nodes keep between runs, one process-wide sharded map per
// kind of record (nodes/process_registry.h): made empty on first use, keyed by text,
// never persisted, trimmed or evicted. Each store step holds one shard's lock for its
// own duration only, so an operation of several steps is not atomic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sharded_map.h"
#include "core/value.h"
#include "nodes/process_registry.h"

namespace rudivir::nodes::enterprise {

// One signed audit event; written by the audit logger and never read back by a node.
struct EnterpriseAuditEntry {
  std::string audit_id;
  std::string event_type;
  std::string actor_id;
  std::string actor_role;
  std::string action;
  std::string outcome;
  std::string tenant_id;
  std::vector<std::string> regulatory_scope;
  std::string timestamp;
  std::optional<std::string> signature;
  core::Value resource;
  core::Value metadata;
};

// One data entity with the entities it was derived from; replaced whole, never removed.
struct LineageRecord {
  std::string data_id;
  std::vector<std::string> source_ids;
  std::string transform_type;
  core::Value metadata;
  std::uint64_t recorded_at = 0;
};

using EnterpriseAuditStore = core::ShardedMap<std::string, EnterpriseAuditEntry>;
using LineageStore = core::ShardedMap<std::string, LineageRecord>;

inline EnterpriseAuditStore& enterprise_audit_store() { return process_registry<EnterpriseAuditEntry>(); }
inline LineageStore& lineage_store() { return process_registry<LineageRecord>(); }

}  // namespace rudivir::nodes::enterprise
