// The records the enterprise nodes keep between runs, one process-wide sharded map per
// kind of record (nodes/process_registry.h): made empty on first use, keyed by text,
// never persisted, trimmed or evicted. Each store step holds one shard's lock for its
// own duration only, so an operation of several steps is not atomic.
#pragma once

#include <absl/functional/function_ref.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_text.h"
#include "core/sharded_map.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "core/value.h"
#include "nodes/process_registry.h"

namespace rudivir::nodes::enterprise {

// One signed audit event; written by the audit logger and never read back by a node. Its
// recorded fields share the run's input texts, so an entry costs no copy of them; the id,
// timestamp and signature texts the logger's entries hold are written by the store when a
// reader first asks (EnterpriseAuditStore keeps their bits until then).
struct EnterpriseAuditEntry {
  core::SharedText audit_id;
  core::SharedText event_type;
  core::SharedText actor_id;
  core::SharedText actor_role;
  core::SharedText action;
  core::SharedText outcome;
  core::SharedText tenant_id;
  // Null (no scope) or the Array of non-empty Strings as given.
  core::Value regulatory_scope;
  core::SharedText timestamp;
  std::optional<core::SharedText> signature;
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

// A grant of one consent type to one user; keyed by pair_key(user_id, consent_type).
struct ConsentRecord {
  std::string user_id;
  std::string consent_type;
  std::uint64_t timestamp = 0;
  bool granted = true;
};

// A data subject request; its status stays "pending".
struct DataSubjectRequest {
  std::string request_id;
  std::string user_id;
  std::string request_type;
  std::string status;
  std::uint64_t created_at = 0;
};

// One line of a user's GDPR audit trail.
struct GdprAuditEntry {
  std::string entry_id;
  std::string user_id;
  std::string operation;
  std::string details;
  std::uint64_t timestamp = 0;
};

// One user's membership of one tenant; keyed by pair_key(user_id, tenant_id).
struct TenantAssignment {
  std::string user_id;
  std::string tenant_id;
  std::string role;
  std::uint64_t assigned_at = 0;
};

// The tenant owning a resource. Read by the isolation check; nothing writes it yet.
struct ResourceOwnership {
  std::string resource_id;
  std::string tenant_id;
};

// An MCP service workflows may call: registered by the discovery node, looked up and
// failed over by the MCP executor.
struct McpServiceRecord {
  std::string service_id;
  std::string service_name;
  std::string service_endpoint;
  std::vector<std::string> capabilities;
  core::Value metadata;
  std::uint64_t registered_at = 0;
  std::uint64_t last_health_check = 0;
  bool healthy = true;
};

// The key of a (user, second) pair: the user's byte length, a colon, the user, a colon,
// the second part. The length keeps "a:b" + "c" apart from "a" + "b:c".
std::string pair_key(std::string_view user, std::string_view second);

// The key of an audit entry: its id's 128 bits, held beside the entry instead of a text of
// its own. The store is searched by the id's text too: a text finds an entry only when it
// is the entry's id exactly (36 characters, hyphenated, lower-case hexadecimal).
using AuditId = core::Uuid;

// The id a text is exactly, or none.
std::optional<AuditId> audit_id_of_text(std::string_view text);

// The audit entries by id. An entry is written once per event and looked up rarely (nothing
// but a caller holding an id reads it back), so writing is what the layout serves: each of
// the shards, chosen by a seeded hash of the id, keeps its entries in place in blocks that
// never move (past the first few, in huge pages where the system has them), and an index of
// the ids that takes the entries written since it was last brought up to date when a lookup,
// an erasure or a count next needs it: a store that is only written builds no index. Index
// places are fetched from memory a batch at a time instead of one cache miss after another.
// Entries keep their address until erased; a second insert of an id replaces the entry in
// place. Every step holds one shard's lock for its own duration only: a scan sees no snapshot.
class EnterpriseAuditStore {
 public:
  using Visitor = absl::FunctionRef<void(const AuditId&, const EnterpriseAuditEntry&)>;

  EnterpriseAuditStore();
  ~EnterpriseAuditStore();
  EnterpriseAuditStore(const EnterpriseAuditStore&) = delete;
  EnterpriseAuditStore& operator=(const EnterpriseAuditStore&) = delete;

  // Calls fn with the stored entry under its shard's lock when the id is present; returns
  // whether it was.
  bool find_shared(const AuditId& id, Visitor fn) const;
  bool find_shared(std::string_view text, Visitor fn) const;
  bool contains(const AuditId& id) const;
  bool contains(std::string_view text) const;

  // Inserts the entry of `id`, or replaces the one stored.
  void insert_or_assign(const AuditId& id, EnterpriseAuditEntry&& entry);
  // The same for an entry whose id, timestamp and signature texts are left empty: the store
  // keeps the id's bits, the instant and the MAC instead, and makes the three texts (as
  // append_audit_timestamp and audit_signature_text write them) when a reader first asks for
  // the entry. An entry so costs a few dozen bytes less memory, and no allocations of its own.
  void insert_or_assign(const AuditId& id, EnterpriseAuditEntry&& entry, core::Timestamp timestamp,
                        const std::array<std::uint8_t, 32>& mac);

  // Removes the entry of the id; returns whether one was there.
  bool erase(const AuditId& id);
  bool erase(std::string_view text);

  // Entries counted shard by shard; not a snapshot while writers run.
  std::size_t size() const;

 private:
  struct Shard;
  struct SlotRegions;
  static constexpr std::size_t kShards = 32;
  Shard& shard_of(std::uint64_t hash) const;
  // With a MAC, the entry's id, timestamp and signature texts are yet to be written.
  void insert(const AuditId& id, EnterpriseAuditEntry&& entry, core::Timestamp timestamp,
              const std::array<std::uint8_t, 32>* mac);
  // Declared first: the shards' slots live in its regions.
  std::unique_ptr<SlotRegions> regions_;
  std::unique_ptr<Shard[]> shards_;
};

// The texts of an audit entry's timestamp and signature, as its logger outputs them.
void append_audit_timestamp(std::string& out, core::Timestamp timestamp);
core::SharedText audit_signature_text(const std::array<std::uint8_t, 32>& mac);

using LineageStore = core::ShardedMap<std::string, LineageRecord>;

// Made empty on first use, never cleared, like the stores of process_registry.
inline EnterpriseAuditStore& enterprise_audit_store() {
  static EnterpriseAuditStore store;
  return store;
}
using ConsentRegistry = core::ShardedMap<std::string, ConsentRecord>;
using DsarRegistry = core::ShardedMap<std::string, DataSubjectRequest>;
using GdprAuditLog = core::ShardedMap<std::string, GdprAuditEntry>;

using TenantAssignmentRegistry = core::ShardedMap<std::string, TenantAssignment>;
using ResourceOwnershipRegistry = core::ShardedMap<std::string, ResourceOwnership>;

inline TenantAssignmentRegistry& tenant_assignment_registry() { return process_registry<TenantAssignment>(); }
inline ResourceOwnershipRegistry& resource_ownership_registry() { return process_registry<ResourceOwnership>(); }
using McpServiceRegistry = core::ShardedMap<std::string, McpServiceRecord>;

inline McpServiceRegistry& mcp_service_registry() { return process_registry<McpServiceRecord>(); }
inline LineageStore& lineage_store() { return process_registry<LineageRecord>(); }
inline ConsentRegistry& consent_registry() { return process_registry<ConsentRecord>(); }
inline DsarRegistry& dsar_registry() { return process_registry<DataSubjectRequest>(); }
inline GdprAuditLog& gdpr_audit_log() { return process_registry<GdprAuditEntry>(); }

}  // namespace rudivir::nodes::enterprise
