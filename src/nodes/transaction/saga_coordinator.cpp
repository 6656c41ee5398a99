/*
 * Tracks sagas as state machines: start stores the declared steps under a new id, step_complete
 * moves the saga towards Completed, and step_failed compensates the completed steps before it ends
 * as Failed. The caller runs the steps' actions and reports how they went. The sagas live in one
 * shared map, so any node instance can continue a saga that another one started. Compensation runs
 * without holding the saga's lock, and the status Compensating keeps other changes out meanwhile.
 * After each successful change a snapshot goes to the store found in the execution context, if
 * there is one.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/sharded_map.h"
#include "core/timestamp.h"
#include "nodes/data/params.h"
#include "nodes/transaction/saga_step_registry.h"
#include "nodes/transaction/transaction_nodes.h"
#include "nodes/process_registry.h"
#include "nodes/transaction/transaction_support.h"

namespace rudivir::nodes::transaction {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;
using Result = std::expected<ValueMap, NodeError>;

namespace {

constexpr std::string_view kLogTarget = "rudivir_nodes::transaction::saga_coordinator";

// A saga begins as Executing and moves to Completed, to Aborted, or through Compensating to
// Failed. No operation here leads out of the three end states.
enum class SagaStatus : std::uint8_t { Pending, Executing, Compensating, Completed, Failed, Aborted };

// These texts appear in the node's output, in error messages and in stored snapshots, so a changed
// spelling reaches all three.
std::string_view status_name(SagaStatus status) {
  switch (status) {
    case SagaStatus::Pending: return "pending";
    case SagaStatus::Executing: return "executing";
    case SagaStatus::Compensating: return "compensating";
    case SagaStatus::Completed: return "completed";
    case SagaStatus::Failed: return "failed";
    case SagaStatus::Aborted: return "aborted";
  }
  return "pending";
}

struct SagaStepConfig {
  std::string step_id;
  Value action;
  Value compensate_action;
};

// The steps keep their declared order and do not change after start. completed_steps holds each id
// once, in the order of reporting, and compensation walks it backwards.
struct CoordinatedSaga {
  std::string saga_id;
  std::vector<SagaStepConfig> steps;
  std::vector<std::string> completed_steps;
  // Stays empty until compensation has ended; it is filled under the same lock that sets Failed,
  // so readers never see a partial list.
  std::vector<Value> compensation_results;
  std::optional<std::string> failed_step;
  SagaStatus status = SagaStatus::Executing;
};

using SagaRegistry = core::ShardedMap<std::string, CoordinatedSaga>;

// No operation here erases an entry, so get_status still answers for a saga that has ended.
SagaRegistry& saga_registry() { return process_registry<CoordinatedSaga>(); }

// Only operation is marked as required. What else is needed depends on its value and is checked in
// execute_async.
std::vector<core::ParamDef> coordinator_inputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("operation", ParamType::Kind::String,
                         "Operation: start, step_complete, step_failed, abort, get_status", true));
  p.push_back(make_param("saga_id", ParamType::Kind::String, "Saga ID (auto-generated on start)"));
  p.push_back(make_param("steps", ParamType::array_of(ParamType::Kind::Object), "Ordered step configurations for start"));
  p.push_back(make_param("step_id", ParamType::Kind::String, "Step ID for step_complete/step_failed"));
  p.push_back(make_param("step_result", ParamType::Kind::Object, "Result from step execution"));
  return p;
}

std::vector<core::ParamDef> coordinator_outputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("saga_id", ParamType::Kind::String, "Saga identifier"));
  p.push_back(make_param("status", ParamType::Kind::String, "Current saga status"));
  p.push_back(make_param("completed_steps", ParamType::array_of(ParamType::Kind::String), "List of completed step IDs"));
  p.push_back(make_param("failed_step", ParamType::Kind::String, "ID of the failed step"));
  p.push_back(make_param("compensation_results", ParamType::array_of(ParamType::Kind::Object),
                         "Results from compensation actions"));
  return p;
}

Value string_list(const std::vector<std::string>& items) {
  core::ValueArray out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return Value(std::move(out));
}

// Copies everything out, so the result stays valid after the lock is released. A caller passing a
// saga from the registry must hold its lock during the call.
ValueMap saga_output(const CoordinatedSaga& saga) {
  ValueMap out;
  out.insert("saga_id", Value(saga.saga_id));
  out.insert("status", Value(status_name(saga.status)));
  out.insert("completed_steps", string_list(saga.completed_steps));
  // The key is present even without a failure, with a null value, so the output has the same keys
  // in every state.
  out.insert("failed_step", saga.failed_step ? Value(*saga.failed_step) : Value());
  out.insert("compensation_results", Value(core::ValueArray(saga.compensation_results)));
  return out;
}

constexpr std::string_view kRecord = "saga";

// Negative seconds are replaced by a default Timestamp, and the nanoseconds are cleared to match
// the whole-second format.
std::string snapshot_time() {
  core::Timestamp now = core::Timestamp::now();
  if (now.secs < 0) now = core::Timestamp{};
  now.nanos = 0;
  return core::format_rfc3339(now, core::Rfc3339Fraction::Secs);
}

// Copies the saga under the shared lock so that the save can run without it. Returns nullopt if
// the id is not in the registry.
std::optional<SagaSnapshot> snapshot_of(const std::string& saga_id) {
  std::optional<SagaSnapshot> snapshot;
  saga_registry().find_shared(saga_id, [&](const std::string&, const CoordinatedSaga& saga) {
    SagaSnapshot s;
    s.saga_id = saga.saga_id;
    s.status = std::string(status_name(saga.status));
    for (const SagaStepConfig& step : saga.steps) {
      const bool completed =
          std::find(saga.completed_steps.begin(), saga.completed_steps.end(), step.step_id) != saga.completed_steps.end();
      const bool failed = saga.failed_step && *saga.failed_step == step.step_id;
      // Completed wins over failed: if A was completed and is then reported as failed, its entry
      // reads "completed" while failed_step still names A.
      s.steps.push_back(SagaSnapshotStep{step.step_id, completed ? "completed" : failed ? "failed" : "pending",
                                         step.compensate_action});
    }
    s.completed_steps = saga.completed_steps;
    s.failed_step = saga.failed_step;
    s.compensation_results = saga.compensation_results;
    // Both times are the moment of this snapshot, since the saga itself carries no start time.
    s.created_at = snapshot_time();
    s.updated_at = s.created_at;
    snapshot = std::move(s);
  });
  return snapshot;
}

// Both parameters are references held across a suspension, so the caller must keep them alive
// until the co_await ends. A failed save is only logged: the change in memory stands and the
// node's result is unaffected.
boost::asio::awaitable<void> persist(const std::shared_ptr<const SagaSnapshotStore>& store, const std::string& saga_id) {
  if (!store) co_return;
  // Reads the registry again instead of taking the caller's result, so the snapshot may already
  // include a later change by another call.
  std::optional<SagaSnapshot> snapshot = snapshot_of(saga_id);
  if (!snapshot) co_return;
  auto saving = store->save(std::move(*snapshot));
  auto saved = co_await std::move(saving);
  if (!saved) {
    RUDIVIR_LOG(core::LogLevel::Warn, kLogTarget, "failed to persist saga state", {"saga_id", saga_id},
                {"error", saved.error()});
  }
}

// Builds the saga locally and stores it only after every check has passed, so a failed start
// leaves nothing behind.
Result start_saga(const std::optional<Value>& steps) {
  if (!steps) return std::unexpected(NodeError::missing_input("steps"));
  // Needs an array; execute_async passes steps on only if it is one.
  const core::ValueArray& items = steps->array_unchecked();
  if (items.empty()) {
    return std::unexpected(NodeError::invalid_input("steps", "non-empty array of step configurations", "empty array"));
  }
  CoordinatedSaga saga;
  saga.steps.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ValueMap* object = items[i].as_object();
    const Value* step_id = object != nullptr ? object->get("step_id") : nullptr;
    if (step_id == nullptr || !step_id->is_string()) {
      return std::unexpected(
          NodeError::invalid_input(fmt::format("steps[{}].step_id", i), "string", "missing or non-string"));
    }
    const Value* action = object->get("action");
    const Value* compensate = object->get("compensate_action");
    // A missing action becomes an empty object, so later code need not test for absence. Repeated
    // step ids are accepted: one completion covers them all, and compensation uses the first one's
    // action.
    saga.steps.push_back(SagaStepConfig{std::string(step_id->string_unchecked().view()),
                                        action != nullptr ? *action : Value::empty_object(),
                                        compensate != nullptr ? *compensate : Value::empty_object()});
  }
  auto id = new_identifier();
  if (!id) return std::unexpected(std::move(id.error()));
  saga.saga_id = *id;
  // The output must be built before the move below, which empties the local saga.
  ValueMap out = saga_output(saga);
  saga_registry().insert_or_assign(*id, std::move(saga));
  return out;
}

// Runs the compensations of the completed steps, newest first; failures are recorded and
// logged, never retried.
std::vector<Value> compensate(const std::string& saga_id, const std::string& run_id,
                              const std::vector<std::string>& completed, const std::vector<SagaStepConfig>& steps,
                              const SagaStepNode& step_node) {
  std::vector<Value> results;
  // With completed steps A, B, C the order is C, B, A, so a later step is undone before the
  // earlier ones it may build on.
  for (auto it = completed.rbegin(); it != completed.rend(); ++it) {
    const std::string& step_id = *it;
    auto config = std::find_if(steps.begin(), steps.end(), [&](const SagaStepConfig& s) { return s.step_id == step_id; });
    if (config == steps.end()) continue;
    const std::string type = descriptor_type(config->compensate_action);
    const std::string key = saga_step_key(saga_id, step_id);
    // A step completed without an entry of its own gets one here, marked Completed and carrying
    // the saga's compensate_action. An existing entry is left alone, so its recorded state is not
    // overwritten.
    saga_step_registry().with_shard_exclusive(key, [&](auto& map) {
      if (!map.contains(key)) {
        map.emplace(key, SagaStepEntry{step_id, saga_id, config->compensate_action, std::nullopt, 0,
                                       SagaStepEntryStatus::Completed});
      }
    });
    // The shard lock is released by now, so it is not held while the step node runs. The context
    // keeps the run id of the failing call; saga "s1" and step "pay" give the node id
    // "s1:compensate:pay".
    core::ExecutionContext step_ctx;
    step_ctx.run_id = run_id;
    step_ctx.node_id = saga_id + ":compensate:" + step_id;
    ValueMap step_inputs{{"step_id", Value(step_id)}, {"saga_id", Value(saga_id)}, {"operation", Value("compensate")}};
    auto outcome = step_node.execute(step_ctx, std::move(step_inputs));
    ValueMap entry;
    entry.insert("step_id", Value(step_id));
    entry.insert("compensation_type", Value(type));
    // A success reports the step node's own status, or "compensated" if that is not a string. A
    // failure adds an error text, and the loop goes on to the older steps.
    if (outcome) {
      const Value* status = outcome->get("step_status");
      entry.insert("status", status != nullptr && status->is_string() ? *status : Value("compensated"));
    } else {
      const std::string error = outcome.error().message();
      RUDIVIR_LOG(core::LogLevel::Warn, kLogTarget, "compensation failed for saga step", {"saga_id", saga_id},
                  {"step_id", step_id}, {"error", error});
      entry.insert("status", Value("compensation_failed"));
      entry.insert("error", Value(error));
    }
    results.emplace_back(std::move(entry));
  }
  return results;
}

// Works in three stages: claim the saga under the lock, compensate without it, then lock again to
// record the outcome.
Result fail_step(const std::string& saga_id, const std::string& step_id, const std::string& run_id) {
  // Carries a result out of the lambda below, whose own return only ends the locked section.
  std::optional<Result> early;
  std::vector<std::string> completed;
  std::vector<SagaStepConfig> steps;
  saga_registry().with_shard_exclusive(saga_id, [&](auto& map) {
    auto it = map.find(saga_id);
    if (it == map.end()) {
      early = std::unexpected(entry_not_found(kRecord, saga_id));
      return;
    }
    CoordinatedSaga& saga = it->second;
    // A step id the saga does not declare (a typo, say) must not compensate the real steps.
    const bool declared = std::any_of(saga.steps.begin(), saga.steps.end(),
                                      [&](const SagaStepConfig& step) { return step.step_id == step_id; });
    if (!declared) {
      early = std::unexpected(NodeError::execution_failed(fmt::format("saga '{}' has no step '{}'", saga_id, step_id)));
      return;
    }
    // A saga that is not Executing is returned as it stands and not as an error. A second
    // step_failed during compensation thus sees "compensating", runs nothing twice and leaves the
    // first failed_step in place.
    if (saga.status != SagaStatus::Executing) {
      early = saga_output(saga);
      return;
    }
    // Setting this under the lock is the claim: from here on complete_step and abort_saga refuse
    // the saga.
    saga.status = SagaStatus::Compensating;
    saga.failed_step = step_id;
    // Copied because the references into the map must not be used once the lock is released.
    completed = saga.completed_steps;
    steps = saga.steps;
  });
  if (early) return std::move(*early);

  auto step_node = SagaStepNode::create(ValueMap{});
  if (!step_node) {
    return std::unexpected(
        NodeError::execution_failed(fmt::format("failed to create compensation node: {}", step_node.error().message())));
  }
  std::vector<Value> results =
      compensate(saga_id, run_id, completed, steps, static_cast<const SagaStepNode&>(**step_node));

  // The saga is looked up afresh, as the entry may have gone while the lock was free.
  return saga_registry().with_shard_exclusive(saga_id, [&](auto& map) -> Result {
    auto it = map.find(saga_id);
    if (it == map.end()) {
      return std::unexpected(NodeError::execution_failed(fmt::format("saga '{}' disappeared during compensation", saga_id)));
    }
    it->second.compensation_results = std::move(results);
    // The saga ends as Failed even if some compensations failed too; only the single results tell
    // which.
    it->second.status = SagaStatus::Failed;
    return saga_output(it->second);
  });
}

Result complete_step(const std::string& saga_id, const std::string& step_id) {
  return change_entry(saga_registry(), kRecord, saga_id, [&](CoordinatedSaga& saga) -> Result {
    // Stricter than fail_step: any status but Executing is an error. Repeating the last completion
    // therefore fails, because the saga is Completed by then, while an earlier repeat is accepted
    // and changes nothing.
    if (saga.status != SagaStatus::Executing) {
      return std::unexpected(NodeError::execution_failed(
          fmt::format("cannot complete step on saga '{}': status is '{}'", saga_id, status_name(saga.status))));
    }
    // Only declared steps count: an unknown id could finish the saga while a real step is
    // still running, and that step's failure would then compensate nothing.
    const bool declared = std::any_of(saga.steps.begin(), saga.steps.end(),
                                      [&](const SagaStepConfig& step) { return step.step_id == step_id; });
    if (!declared) {
      return std::unexpected(
          NodeError::execution_failed(fmt::format("saga '{}' has no step '{}'", saga_id, step_id)));
    }
    if (std::find(saga.completed_steps.begin(), saga.completed_steps.end(), step_id) == saga.completed_steps.end()) {
      saga.completed_steps.push_back(step_id);
    }
    // Done once every declared step is completed (a repeated id is one step).
    const bool all_done = std::all_of(saga.steps.begin(), saga.steps.end(), [&](const SagaStepConfig& step) {
      return std::find(saga.completed_steps.begin(), saga.completed_steps.end(), step.step_id) !=
             saga.completed_steps.end();
    });
    // Steps A, B, A are done with two ids in completed_steps against three declared steps, so
    // comparing the sizes would never finish such a saga.
    if (all_done) saga.status = SagaStatus::Completed;
    return saga_output(saga);
  });
}

// Only closes the saga to further steps: completed ones are not compensated. It is refused once
// compensation has begun.
Result abort_saga(const std::string& saga_id) {
  return change_entry(saga_registry(), kRecord, saga_id, [&](CoordinatedSaga& saga) -> Result {
    if (saga.status != SagaStatus::Pending && saga.status != SagaStatus::Executing) {
      return std::unexpected(NodeError::execution_failed(
          fmt::format("cannot abort saga '{}': status is '{}'", saga_id, status_name(saga.status))));
    }
    saga.status = SagaStatus::Aborted;
    return saga_output(saga);
  });
}

Result saga_status(const std::string& saga_id) {
  std::optional<ValueMap> out;
  saga_registry().find_shared(saga_id, [&](const std::string&, const CoordinatedSaga& saga) { out = saga_output(saga); });
  if (!out) return std::unexpected(entry_not_found(kRecord, saga_id));
  return std::move(*out);
}

}  // namespace

// Uses the same parameter lists as the constructor, so the published metadata and the node's own
// definitions cannot drift apart.
core::NodeMetadata SagaCoordinatorNode::metadata() {
  return library_metadata(kTypeName, "Coordinates multi-step saga execution with automatic compensation on failure",
                          "transaction", data::without_descriptions(coordinator_inputs()),
                          data::without_descriptions(coordinator_outputs()),
                          {"transaction", "saga", "coordinator", "compensation"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> SagaCoordinatorNode::create(ValueMap) {
  return std::make_unique<SagaCoordinatorNode>();
}

SagaCoordinatorNode::SagaCoordinatorNode() : AsyncLibraryNode(coordinator_inputs(), coordinator_outputs()) {}

boost::asio::awaitable<Result> SagaCoordinatorNode::execute_async(const core::ExecutionContext& ctx,
                                                                   ValueMap inputs) const {
  auto operation = operation_input(inputs, {"start", "step_complete", "step_failed", "abort", "get_status"},
                                   "one of: start, step_complete, step_failed, abort, get_status");
  const auto saga_id = string_input(inputs, "saga_id");
  const auto step_id = string_input(inputs, "step_id");
  std::optional<Value> steps;
  // Steps of any other kind count as absent, so start then reports a missing input.
  if (const Value* v = inputs.get("steps"); v != nullptr && v->is_array()) steps = json_form(*v);
  const std::string run_id = ctx.run_id;
  // Holding a shared_ptr keeps the store alive across the suspensions below.
  std::shared_ptr<const SagaSnapshotStore> store;
  if (auto extension = ctx.extension<SagaStoreExtension>()) store = extension->store;
  // All that is needed has been taken out by now, so the inputs are released before the longer
  // work begins.
  inputs = ValueMap();

  if (!operation) co_return std::unexpected(std::move(operation.error()));
  const std::string& op = *operation;
  if (op == "start") {
    Result started = start_saga(steps);
    if (started) {
      // persist takes the id by reference, so it needs a string that lives in this frame until the
      // await is over.
      const std::string id(started->get("saga_id")->string_unchecked().view());
      co_await persist(store, id);
    }
    co_return started;
  }
  // Checked only after start, which makes its own id. get_status follows without a save because it
  // changes nothing.
  if (!saga_id) co_return std::unexpected(NodeError::missing_input("saga_id"));
  if (op == "get_status") co_return saga_status(*saga_id);
  if (op == "abort") {
    Result aborted = abort_saga(*saga_id);
    if (aborted) co_await persist(store, *saga_id);
    co_return aborted;
  }
  if (!step_id) co_return std::unexpected(NodeError::missing_input("step_id"));
  Result changed = op == "step_complete" ? complete_step(*saga_id, *step_id) : fail_step(*saga_id, *step_id, run_id);
  // fail_step has finished compensating by now, so the call that ran the compensations saves the
  // saga with its results and not in the passing Compensating state.
  if (changed) co_await persist(store, *saga_id);
  co_return changed;
}

}  // namespace rudivir::nodes::transaction
