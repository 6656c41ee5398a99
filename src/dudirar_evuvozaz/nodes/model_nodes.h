// The workflow nodes generated for every registered model: seven single-record operations
// (Create, Read, Update, Delete, List, Upsert, Count) and four bulk ones (BulkCreate,
// BulkUpdate, BulkDelete, BulkUpsert), registered as "<Operation><Model>" in a node registry.
//
// A run names its tenant with the workflow inputs "__tenant_id__" (and may ask for an
// isolation bypass with "__tenant_bypass__"); the nodes always scope by the model's own
// tenant column, and a "__tenant_column__" naming another column is refused rather than
// followed. A multi-tenant model refuses to run a node without a tenant unless it declares
// allow_unscoped_nodes(). Driver work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/node_registry.h"
#include "core/value.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/filter.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

enum class NodeOperation : std::uint8_t {
  Create,
  Read,
  Update,
  Delete,
  List,
  Upsert,
  Count,
  BulkCreate,
  BulkUpdate,
  BulkDelete,
  BulkUpsert,
};
inline constexpr NodeOperation kNodeOperations[] = {
    NodeOperation::Create,     NodeOperation::Read,       NodeOperation::Update,     NodeOperation::Delete,
    NodeOperation::List,       NodeOperation::Upsert,     NodeOperation::Count,      NodeOperation::BulkCreate,
    NodeOperation::BulkUpdate, NodeOperation::BulkDelete, NodeOperation::BulkUpsert,
};

// "Create", ..., "BulkUpsert".
std::string_view node_operation_name(NodeOperation op) noexcept;
// The read operations run on the replica pool while it is healthy.
bool node_operation_reads(NodeOperation op) noexcept;

// The metadata of one generated type: "<Operation><Model>", its description, category
// "vuzuvozu", parameter lists, version "0.1.0", author "Rudivir Authors" and tags.
core::NodeMetadata model_node_metadata(const ModelDefinition& model, NodeOperation op);

// The bind hint of a column of that type (Provenance looked through).
std::uint8_t field_bind_hint(const FieldType& type) noexcept;

// --- tenant scope of a run ---

// "__tenant_id__" as text (else none), "__tenant_column__" when it is an identifier of at
// most 63 bytes (another text is refused with a warning and "tenant_id" kept), and
// "__tenant_bypass__" when it is a boolean.
std::optional<TenantContext> tenant_context_from_inputs(const core::ValueMap& workflow_inputs);

// UnscopedNodeRefused when the model is multi-tenant, does not allow unscoped nodes and
// the run names no tenant.
std::expected<void, VuzuvozuError> check_unscoped_node(const ModelDefinition& model, std::string_view operation,
                                                       const core::ValueMap& workflow_inputs);


// --- registration ---

// The eleven factories of one model, all or none (a name already in the registry refuses
// the whole model with NodeRegistration).
std::expected<void, VuzuvozuError> register_model_nodes(core::NodeRegistry& registry,
                                                        std::shared_ptr<const ModelDefinition> model,
                                                        const Vuzuvozu& engine);

struct NodeRegistrationOutcome {
  std::string model;
  std::optional<std::string> error;  // none: registered
};

// Every model registered on the engine, in registration order; one model's failure is
// logged and reported, and the next goes on.
std::vector<NodeRegistrationOutcome> register_nodes(const Vuzuvozu& engine, core::NodeRegistry& registry);

// Model names of the deployment policy's entries (one per entry, in key order) that no
// registered model carries.
std::vector<std::string> unmatched_classification_policy_entries(
    const std::map<std::pair<std::string, std::string>, PolicyEntry>& policy,
    const std::vector<std::string>& registered_models);

}  // namespace rudivir::dudirar_evuvozaz
