/*
 * Turns each model of an engine into one workflow node per operation and puts the nodes into a
 * registry. register_nodes walks the models and calls register_model_nodes, which makes one
 * factory per operation; a factory then creates nodes that share the model. When a node runs,
 * admit settles the tenant scope and the clearance on the calling thread and packs them into a
 * NodeRun, which a blocking job hands to run_crud or run_bulk. Several tables and one comparison
 * depend on the numeric order of NodeOperation, so that order must not change on its own.
 */
#include "dudirar_evuvozaz/nodes/model_nodes.h"

#include "dudirar_evuvozaz/tenancy.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "core/async/blocking_pool.h"
#include "core/async_node.h"
#include "core/log.h"
#include "core/unicode_case.h"
#include "dudirar_evuvozaz/error_enhancer.h"
#include "dudirar_evuvozaz/identifier.h"
#include "dudirar_evuvozaz/model_rows.h"
#include "dudirar_evuvozaz/nodes/node_run.h"
#include "dudirar_evuvozaz/sql_cast_hints.h"
#include "sql/log_safe_error.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

using core::NodeError;
using core::ParamDef;
using core::ParamType;
using PK = core::ParamType::Kind;
using Err = VuzuvozuError;

constexpr std::string_view kConnectionTarget = "dudirar_evuvozaz::connection";

// The {} in both formats is filled with the model name by model_node_metadata, and bulk selects
// the "bulk" or "crud" tag.
struct Catalogue {
  std::string_view type_format;
  std::string_view description_format;
  bool bulk;
};

// Indexed by the operation's numeric value without a range check, so the rows must stand in the
// order of the enum, and a new operation needs a row here and in node_operation_name. For a model
// "User", the Read row gives the type name "ReadUser".
const Catalogue& catalogue(NodeOperation op) noexcept {
  static constexpr Catalogue kTable[] = {
      {"Create{}", "Insert a single {} row", false},
      {"Read{}", "Read a single {} by primary key", false},
      {"Update{}", "Update {} rows matching a filter", false},
      {"Delete{}", "Delete a {} by primary key", false},
      {"List{}", "List {} with filters, ordering, pagination", false},
      {"Upsert{}", "Insert or update a {}", false},
      {"Count{}", "Count {} rows matching a filter", false},
      {"BulkCreate{}", "Bulk insert {} rows", true},
      {"BulkUpdate{}", "Bulk update {} rows", true},
      {"BulkDelete{}", "Bulk delete {} rows by ID", true},
      {"BulkUpsert{}", "Bulk upsert {} rows", true},
  };
  return kTable[static_cast<std::size_t>(op)];
}

// Uses base(), so a wrapped type is declared as the type inside it. Kinds without a parameter type
// of their own, such as timestamps and UUIDs, are declared as strings.
ParamType field_kind(const FieldType& type) {
  using K = FieldType::Kind;
  switch (type.base().kind()) {
    case K::Integer: return PK::Integer;
    case K::Float: return PK::Float;
    case K::Boolean: return PK::Boolean;
    case K::Json: return PK::Object;
    default: return PK::String;
  }
}

// Provenance is not looked through here: a key column stores the wrapped value as text.
ParamType key_kind(const ModelDefinition& model) {
  // Tries the declared key, then a field called "id", and falls back to Integer when the model has
  // neither.
  const FieldDef* key = model.primary_key_field();
  if (!key) key = model.field_by_name("id");
  if (!key) return PK::Integer;
  using K = FieldType::Kind;
  // Switches on kind() and not on base() as field_kind does, so a wrapped integer lands in the
  // default branch and is declared String.
  switch (key->field_type.kind()) {
    case K::Integer: return PK::Integer;
    case K::Float: return PK::Float;
    case K::Text: return PK::String;
    case K::Boolean: return PK::Boolean;
    default: return PK::String;
  }
}

ParamDef param(std::string_view name, ParamType type, bool required = false) {
  ParamDef p;
  p.name = core::SharedText(name);
  p.param_type = std::move(type);
  p.required = required;
  return p;
}

// Appends to the list without clearing it, which lets Upsert put its "id" parameter in front. The
// required flag is taken over from each field.
void writable_inputs(const ModelDefinition& model, std::vector<ParamDef>& out) {
  for (const FieldDef* f : model.writable_fields()) out.push_back(param(f->name, field_kind(f->field_type), f->required));
}

ParamType array_of_objects() { return ParamType::array_of(PK::Object); }


// A node over one operation of one model. Everything it touches is read-only; each run
// carries its own state into a blocking job.
class ModelNode final : public core::AsyncNode {
 public:
  // The model is shared between nodes through a const pointer, while each node holds its own
  // metadata and Vuzuvozu value.
  ModelNode(core::NodeMetadata metadata, std::shared_ptr<const ModelDefinition> model, Vuzuvozu engine,
            NodeOperation op)
      : metadata_(std::move(metadata)), model_(std::move(model)), engine_(std::move(engine)), op_(op) {}

  // This view and the spans below point into metadata_, so they are valid only while the node
  // lives.
  std::string_view type_name() const noexcept override { return metadata_.type_name; }
  std::span<const ParamDef> input_params() const noexcept override { return metadata_.inputs; }
  std::span<const ParamDef> output_params() const noexcept override { return metadata_.outputs; }

  boost::asio::awaitable<std::expected<core::ValueMap, NodeError>> execute_async(
      const core::ExecutionContext& ctx, core::ValueMap inputs) const override {
    // Everything that depends on the calling thread (the caller's clearance, the bypass
    // authority) is read here, before the body moves to the blocking pool.
    auto admitted = admit(ctx, std::move(inputs));
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    // The job holds its own reference to the run, so the run stays alive until the job ends even
    // if the waiting coroutine is destroyed first.
    auto run = std::make_shared<node_run::NodeRun>(std::move(*admitted));
    auto pending = core::async::run_blocking([run] {
      // Relies on the bulk operations standing after all single-record ones in the enum. A
      // single-record operation added behind BulkCreate would be sent to run_bulk.
      return run->op >= NodeOperation::BulkCreate ? node_run::run_bulk(*run) : node_run::run_crud(*run);
    });
    auto done = co_await std::move(pending);
    // There are two layers of failure: this one means the blocking call itself failed, while an
    // error from the node's own work is inside *done and is returned below unchanged.
    if (!done) co_return std::unexpected(NodeError::internal(fmt::format("blocking call failed: {}", done.error().message())));
    co_return std::move(*done);
  }

 private:
  // Decides under which scope a run may proceed, or refuses it. The tenant is read from the
  // workflow's inputs alone; reserved keys among the node's own inputs have no say and are
  // stripped at the end.
  std::expected<node_run::NodeRun, NodeError> admit(const core::ExecutionContext& ctx, core::ValueMap inputs) const {
    static const core::ValueMap kNoInputs;
    // A context without workflow inputs is treated as an empty map, meaning no tenant, so a
    // multi-tenant model refuses it below unless unscoped nodes are allowed.
    const core::ValueMap& workflow = ctx.workflow_inputs ? *ctx.workflow_inputs : kNoInputs;
    auto tenant = tenant_context_from_inputs(workflow);
    // The bypass flag alone changes nothing. Only when authorize_tenant_bypass agrees is the scope
    // dropped; otherwise the run goes on confined to its tenant.
    if (tenant && tenant->bypass && authorize_tenant_bypass(*tenant)) tenant.reset();
    // Looks at the workflow inputs again and not at the local tenant, so a run whose bypass was
    // just granted is not refused for having no scope.
    if (auto ok = check_unscoped_node(*model_, node_operation_name(op_), workflow); !ok) {
      return std::unexpected(node_run::framework_failure(ok.error()));
    }
    // The model's own tenant column is the one scoped on; a run that names another column
    // is refused rather than letting the workflow choose what the predicate guards.
    const core::Value* named = workflow.get("__tenant_column__");
    // Comparing with the raw input tells a name that was accepted from one that was replaced. If
    // the input was no valid identifier, the column fell back to "tenant_id", the two differ, and
    // the run is not refused as a mismatch.
    const bool column_named = named && named->is_string() && tenant && tenant->column == named->string_unchecked().view();
    if (column_named && model_->is_multi_tenant() && tenant->column != model_->tenant_column()) {
      return std::unexpected(node_run::framework_failure(Err::config(fmt::format(
          "tenant column mismatch for model '{}': the model declares '{}' (ModelDefinition::multi_tenant_on) but the "
          "execution context carries '{}' (TenantContextMiddleware::with_column or the __tenant_column__ workflow "
          "input). Both must name the same column, or Express and node paths scope on different columns. Refusing "
          "rather than guessing which was intended.",
          model_->name(), model_->tenant_column(), tenant->column))));
    }
    // Updates and deletes return only counts, so their clearance stays at 0. The other operations
    // can return rows or count them, and take the caller's clearance.
    std::uint8_t clearance = 0;
    switch (op_) {
      case NodeOperation::Update:
      case NodeOperation::Delete:
      case NodeOperation::BulkUpdate:
      case NodeOperation::BulkDelete: break;
      default:
        // A caller with no clearance set is treated as Public.
        clearance = static_cast<std::uint8_t>(current_caller_clearance().value_or(DataClassification::Public));
    }
    // After the mismatch check the model's declaration decides: with no column named and a model
    // declaring "org_id", the default "tenant_id" becomes "org_id" here.
    if (tenant && model_->is_multi_tenant()) tenant->column = std::string(model_->tenant_column());
    return node_run::NodeRun{model_, engine_, op_, node_run::without_reserved(std::move(inputs)), std::move(tenant),
                             clearance};
  }

  core::NodeMetadata metadata_;
  std::shared_ptr<const ModelDefinition> model_;
  Vuzuvozu engine_;
  NodeOperation op_;
};

// Holds what is needed to make any number of nodes for one operation of one model. Its own
// metadata is what registration reads the type name from before any node exists.
class ModelNodeFactory final : public core::NodeFactory {
 public:
  // Members are initialised in the order they are declared, and metadata_ comes before model_, so
  // *model is still valid when the metadata is built. Moving model_ ahead of it would dereference
  // a pointer already moved from.
  ModelNodeFactory(std::shared_ptr<const ModelDefinition> model, Vuzuvozu engine, NodeOperation op)
      : metadata_(model_node_metadata(*model, op)), model_(std::move(model)), engine_(std::move(engine)), op_(op) {}

  // The configuration is not read: everything a node needs comes from the model.
  std::expected<std::unique_ptr<core::Node>, NodeError> create(core::ValueMap) const override {
    return std::make_unique<ModelNode>(model_node_metadata(*model_, op_), model_, engine_, op_);
  }
  const core::NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  core::NodeMetadata metadata_;
  std::shared_ptr<const ModelDefinition> model_;
  Vuzuvozu engine_;
  NodeOperation op_;
};

}  // namespace

// Indexed like the catalogue table, so the names must follow the enum's order. Refusals by
// check_unscoped_node carry this name.
std::string_view node_operation_name(NodeOperation op) noexcept {
  static constexpr std::string_view kNames[] = {"Create", "Read",       "Update",     "Delete",     "List",      "Upsert",
                                                "Count",  "BulkCreate", "BulkUpdate", "BulkDelete", "BulkUpsert"};
  return kNames[static_cast<std::size_t>(op)];
}

// Create and Upsert count as writes here although they also read their row back.
bool node_operation_reads(NodeOperation op) noexcept {
  return op == NodeOperation::Read || op == NodeOperation::List || op == NodeOperation::Count;
}

// Builds the description of a node from the model: names from the catalogue, parameters from the
// operation and the model's fields. The factory and each node it creates call this separately.
core::NodeMetadata model_node_metadata(const ModelDefinition& model, NodeOperation op) {
  const Catalogue& c = catalogue(op);
  core::NodeMetadata md;
  // The format comes from a table at run time, so it has to be wrapped in fmt::runtime to get past
  // fmt's compile-time format check.
  md.type_name = fmt::format(fmt::runtime(c.type_format), model.name());
  md.description = fmt::format(fmt::runtime(c.description_format), model.name());
  md.category = "vuzuvozu";
  md.version = "0.1.0";
  md.author = "Rudivir Authors";
  md.tags = {"vuzuvozu", "database", c.bulk ? "bulk" : "crud"};
  auto& in = md.inputs;
  auto& out = md.outputs;
  switch (op) {
    case NodeOperation::Create:
      writable_inputs(model, in);
      out = {param("record", PK::Object), param("id", key_kind(model))};
      break;
    case NodeOperation::Read:
      in = {param("id", key_kind(model), true), param("include_deleted", PK::Boolean)};
      out = {param("record", PK::Object), param("found", PK::Boolean)};
      break;
    // Nothing is marked required because update accepts either a filter or a key and checks the
    // combination itself. It also takes loose field inputs, which are not listed here.
    case NodeOperation::Update:
      in = {param("filter", PK::Object), param("fields", PK::Object), param("id", PK::String)};
      out = {param("updated_count", PK::Integer)};
      break;
    // Both inputs are optional in the declaration, but remove fails when neither is given.
    case NodeOperation::Delete:
      in = {param("id", key_kind(model)), param("filter", PK::Object)};
      out = {param("deleted_count", PK::Integer), param("soft_deleted", PK::Boolean)};
      break;
    case NodeOperation::List:
      in = {param("filter", PK::Object),         param("order_by", PK::String), param("order_dir", PK::String),
            param("limit", PK::Integer),         param("offset", PK::Integer),
            param("include_deleted", PK::Boolean)};
      out = {param("records", array_of_objects()), param("count", PK::Integer), param("total", PK::Integer)};
      break;
    // The id is optional: without it, upsert has insert_and_fetch_id find out the key.
    case NodeOperation::Upsert:
      in = {param("id", key_kind(model))};
      writable_inputs(model, in);
      out = {param("record", PK::Object), param("created", PK::Boolean)};
      break;
    case NodeOperation::Count:
      in = {param("filter", PK::Object), param("include_deleted", PK::Boolean)};
      out = {param("count", PK::Integer)};
      break;
    case NodeOperation::BulkCreate:
      in = {param("items", array_of_objects(), true)};
      out = {param("created_count", PK::Integer), param("records", array_of_objects())};
      break;
    case NodeOperation::BulkUpdate:
      in = {param("items", array_of_objects(), true)};
      out = {param("updated_count", PK::Integer)};
      break;
    case NodeOperation::BulkDelete:
      in = {param("ids", ParamType::array_of(PK::Integer)), param("filter", PK::Object)};
      out = {param("deleted_count", PK::Integer)};
      break;
    case NodeOperation::BulkUpsert:
      in = {param("items", array_of_objects(), true)};
      out = {param("created_count", PK::Integer), param("updated_count", PK::Integer),
             param("records", array_of_objects())};
      break;
  }
  return md;
}

// Chooses how a value of this type is bound. Text, timestamps, JSON, UUIDs and vectors all share
// the text hint, so a JSON field is bound as text even though its node parameter is declared as an
// object.
std::uint8_t field_bind_hint(const FieldType& type) noexcept {
  using K = FieldType::Kind;
  switch (type.base().kind()) {
    case K::Integer: return hint::kInt64;
    case K::Float: return hint::kDouble;
    case K::Boolean: return hint::kBool;
    case K::Text:
    case K::Timestamp:
    case K::Json:
    case K::Uuid:
    case K::Vector: return hint::kText;
    default: return hint::kInt64;
  }
}

// --- tenant scope of a run ---

std::optional<TenantContext> tenant_context_from_inputs(const core::ValueMap& workflow_inputs) {
  // The tenant id alone decides whether there is a context. Without it, or when it is not a
  // string, the column and bypass inputs are ignored.
  const core::Value* id = workflow_inputs.get("__tenant_id__");
  if (!id || !id->is_string()) return std::nullopt;
  TenantContext out{std::string(id->string_unchecked().view()), "tenant_id", false};
  if (const core::Value* column = workflow_inputs.get("__tenant_column__"); column && column->is_string()) {
    const std::string_view text = column->string_unchecked().view();
    // The name becomes part of the SQL text and can't be bound as a value, so it must be a valid
    // identifier within the length limit. Otherwise "tenant_id" stays in place and the run remains
    // scoped.
    if (is_valid_sql_identifier(text) && text.size() <= kMaxIdentifierBytes) {
      out.column = std::string(text);
    } else {
      RUDIVIR_LOG(core::LogLevel::Warn, "dudirar_evuvozaz::tenancy",
                  "__tenant_column__ from workflow_inputs is not a valid SQL identifier and was REFUSED; tenant "
                  "scoping falls back to the default column. Scoping is still ENFORCED, but if this deployment "
                  "configures a non-default tenant column the predicate is now guarding a DIFFERENT column than "
                  "intended -- investigate the caller that supplied this value.",
                  {"rejected_column", classified_fingerprint(text)}, {"fallback_column", "tenant_id"});
    }
  }
  // Only a real boolean is accepted, and it merely records the request; admit decides whether it
  // is honoured.
  if (const core::Value* bypass = workflow_inputs.get("__tenant_bypass__"); bypass && bypass->is_bool()) {
    out.bypass = bypass->bool_unchecked();
  }
  return out;
}

std::expected<void, Err> check_unscoped_node(const ModelDefinition& model, std::string_view operation,
                                             const core::ValueMap& workflow_inputs) {
  // Refusal needs three things together: no tenant id in the workflow, a multi-tenant model, and a
  // model that does not allow unscoped nodes.
  if (tenant_context_from_inputs(workflow_inputs)) return {};
  if (model.is_multi_tenant() && !model.unscoped_nodes_allowed()) {
    return std::unexpected(Err::unscoped_node_refused(model.name(), operation, "__tenant_id__"));
  }
  return {};
}


// --- registration ---

std::expected<void, Err> register_model_nodes(core::NodeRegistry& registry,
                                              std::shared_ptr<const ModelDefinition> model, const Vuzuvozu& engine) {
  // The model and the deployment's classification policy are checked before any factory is built,
  // so a model failing either one adds nothing to the registry.
  if (auto ok = model->validate(); !ok) return ok;
  if (auto ok = check_deployment_policy(*model, engine.config().classification_policy); !ok) return ok;
  // Works in two passes. All factories are built and their names checked first, and only then is
  // the first one registered, so a name clash leaves the registry as it was.
  std::vector<std::unique_ptr<ModelNodeFactory>> factories;
  factories.reserve(std::size(kNodeOperations));
  std::set<std::string, std::less<>> batch;
  for (NodeOperation op : kNodeOperations) {
    auto factory = std::make_unique<ModelNodeFactory>(model, engine, op);
    const std::string& name = factory->metadata().type_name;
    // The registry lookup catches names taken earlier, and the set catches two operations of this
    // same model producing one name.
    if (registry.get(name) || !batch.insert(name).second) return std::unexpected(Err::node_registration(model->name(), name));
    factories.push_back(std::move(factory));
  }
  for (auto& factory : factories) {
    const std::string name = factory->metadata().type_name;
    if (auto ok = registry.register_factory(std::move(factory)); !ok) {
      return std::unexpected(Err::node_registration(model->name(), ok.error().type_name));
    }
  }
  return {};
}

std::vector<std::string> unmatched_classification_policy_entries(
    const std::map<std::pair<std::string, std::string>, PolicyEntry>& policy,
    const std::vector<std::string>& registered_models) {
  std::vector<std::string> out;
  // Gives one result per policy entry, so a model name repeats when several entries use it: two
  // entries for an unregistered "Usr" yield "Usr" twice.
  for (const auto& [key, entry] : policy) {
    if (std::find(registered_models.begin(), registered_models.end(), key.first) == registered_models.end()) {
      out.push_back(key.first);
    }
  }
  return out;
}

namespace {

std::size_t scalar_count(std::string_view s) {
  // Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. The text
  // "é" is two bytes long but counts as 1.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Looks for the registered name most likely meant. A match that differs only in ASCII case wins at
// once; otherwise the closest name by edit distance is taken, and nothing is returned if none is
// close enough.
std::optional<std::string> policy_suggestion(std::string_view name, const std::vector<std::string>& registered) {
  for (const auto& r : registered) {
    if (core::ascii_to_lower(r) == core::ascii_to_lower(name)) return r;
  }
  std::optional<std::string> best;
  std::size_t best_d = 0;
  for (const auto& r : registered) {
    const std::size_t d = edit_distance(name, r);
    // At most two edits are allowed, and fewer than the length of the longer name. Without the
    // second test "AB" would suggest "XY", which is two edits away but shares no letter with it.
    if (d > 2 || d >= std::max(scalar_count(name), scalar_count(r))) continue;
    // Equal distances are settled by alphabetical order, so the suggestion does not depend on the
    // order in which models were registered.
    if (!best || d < best_d || (d == best_d && r < *best)) {
      best = r;
      best_d = d;
    }
  }
  return best;
}

}  // namespace

// Handles the models independently and returns one outcome per model, in the engine's order. A
// model that fails is logged and reported in its outcome, and the rest are still registered, so
// callers must look through the outcomes to notice a failure.
std::vector<NodeRegistrationOutcome> register_nodes(const Vuzuvozu& engine, core::NodeRegistry& registry) {
  const auto models = engine.registered_models();
  std::vector<std::string> names;
  names.reserve(models.size());
  for (const auto& m : models) names.push_back(m->name());
  const auto unmatched = unmatched_classification_policy_entries(engine.config().classification_policy, names);
  // Unmatched policy entries lead only to a warning; registration goes ahead regardless.
  if (!unmatched.empty()) {
    std::vector<std::string> distinct;
    for (const auto& n : unmatched) {
      // Removes repeats but keeps the order of first appearance. The warning's entry count still
      // uses the full list, so it can be higher than the number of names shown.
      if (std::find(distinct.begin(), distinct.end(), n) == distinct.end()) distinct.push_back(n);
    }
    std::string entries;
    for (const auto& n : distinct) {
      if (!entries.empty()) entries += ", ";
      entries += classified_fingerprint(n);
      // The suggestion is the name of a registered model, so it is written out in full, unlike the
      // unmatched name before it.
      if (auto s = policy_suggestion(n, names)) entries += " (did you mean " + *s + "?)";
    }
    RUDIVIR_LOG(core::LogLevel::Warn, kConnectionTarget,
                "vuzuvozu.classification.policy_entry_inert: the deployment classification policy has entries naming "
                "models this connection has not registered, so they supply no classification while looking like they "
                "do \u2014 the fields they name are resolving to their declaration or structural default, i.e. LESS "
                "protection than the policy asks for. Model names are fingerprinted because an unmatched name never "
                "matched a declared model. If registration is not finished this is expected; call "
                "Vuzuvozu::unmatched_classification_policy_entries() once it is",
                {"reconciled_at", "register_nodes"}, {"unmatched_entries", unmatched.size()},
                {"unmatched_models", entries});
  }
  std::vector<NodeRegistrationOutcome> out;
  out.reserve(models.size());
  for (const auto& m : models) {
    std::optional<std::string> error;
    // Exceptions are turned into an error text here so that one model can't end the loop for those
    // after it.
    try {
      if (auto ok = register_model_nodes(registry, m, engine); !ok) error = ok.error().display();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown panic during node registration";
    }
    if (error) {
      RUDIVIR_LOG(core::LogLevel::Warn, kConnectionTarget, "skipping node registration for model due to failure",
                  {"model", m->name()}, {"error", *error});
    }
    // The error is moved only now, after the warning above has used it. An empty optional marks a
    // model whose nodes were all registered.
    out.push_back({m->name(), std::move(error)});
  }
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz
