/*
 * Runs and compensates the steps of a saga and keeps one record per step in a process-wide
 * registry, so that later calls can see what happened earlier. SagaStepNode::execute pulls the
 * inputs out of the map, checks them and picks execute_step or compensate_step. Both find the
 * record through the key from saga_step_key. An execute builds its result from the action
 * descriptor and stores it, and a compensate needs a record to be there already. The registry
 * accessor, the key builder and the descriptor reader sit outside the anonymous namespace because
 * the header offers them to other code.
 */
#include <chrono>
#include <utility>

#include <fmt/format.h>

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

namespace {

std::vector<core::ParamDef> step_inputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("step_id", ParamType::Kind::String, "Unique step identifier within the saga", true));
  p.push_back(make_param("saga_id", ParamType::Kind::String, "Saga identifier this step belongs to", true));
  p.push_back(make_param("action", ParamType::Kind::Object, "Forward action descriptor"));
  p.push_back(make_param("compensate_action", ParamType::Kind::Object, "Compensating action descriptor for rollback"));
  p.push_back(make_param("timeout_seconds", ParamType::Kind::Integer, "Step execution timeout (default 30)"));
  p.push_back(make_param("operation", ParamType::Kind::String, "execute or compensate (default: execute)"));
  return p;
}

std::vector<core::ParamDef> step_outputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("step_result", ParamType::Kind::Object, "Result from executing the action"));
  p.push_back(make_param("step_status", ParamType::Kind::String, "Step status: completed, failed, or compensated"));
  p.push_back(make_param("compensation_available", ParamType::Kind::Boolean, "Whether compensation is registered"));
  p.push_back(make_param("execution_time_ms", ParamType::Kind::Integer, "Execution time in milliseconds"));
  return p;
}

// A reading before the start gives 0, because a negative duration cast to unsigned would become a
// huge number. Parts of a millisecond are cut off, so 1.9 ms counts as 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto now = std::chrono::steady_clock::now();
  if (now < since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// Output values are signed, so anything above INT64_MAX is held at INT64_MAX; a plain cast of
// INT64_MAX + 1 would come out negative.
std::int64_t as_output_ms(std::uint64_t ms) {
  return ms > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(ms);
}

ValueMap step_output(Value result, std::string_view status, bool compensation_available, std::uint64_t ms) {
  ValueMap out;
  out.insert("step_result", std::move(result));
  out.insert("step_status", Value(status));
  out.insert("compensation_available", Value(compensation_available));
  out.insert("execution_time_ms", Value(as_output_ms(ms)));
  return out;
}

// Gives the recorded output again when the step has already completed; otherwise builds a new
// result, stores it and returns it. The action is required even for a repeat, since it is checked
// before the lookup.
std::expected<ValueMap, NodeError> execute_step(const std::string& saga_id, const std::string& step_id,
                                                const std::optional<Value>& action, Value compensate_action) {
  if (!action) return std::unexpected(NodeError::missing_input("action"));
  const auto started = std::chrono::steady_clock::now();
  const std::string key = saga_step_key(saga_id, step_id);
  std::optional<ValueMap> recorded;
  // The output is built inside the callback, so no reference to the registry entry is used after
  // the lookup ends.
  saga_step_registry().find_shared(key, [&](const std::string&, const SagaStepEntry& entry) {
    // Failed and compensated records do not count as a finished run: the step goes on as if new,
    // and its record is replaced below.
    if (entry.status != SagaStepEntryStatus::Completed) return;
    // A repeat reports the time stored with the first run, not the time this lookup took.
    recorded = step_output(entry.result.value_or(Value::empty_object()), "completed", true, entry.execution_time_ms);
  });
  if (recorded) return std::move(*recorded);

  const std::string type = descriptor_type(*action);
  ValueMap result;
  result.insert("status", Value("ok"));
  result.insert("action_type", Value(type));
  // The failure is recorded before the error is returned, with no result but with the compensating
  // action kept, so a later compensate call still finds the step.
  if (type == "fail") {
    saga_step_registry().insert_or_assign(
        key, SagaStepEntry{step_id, saga_id, std::move(compensate_action), std::nullopt, elapsed_ms(started),
                           SagaStepEntryStatus::Failed});
    return std::unexpected(NodeError::execution_failed(fmt::format("saga step '{}' action explicitly failed", step_id)));
  }
  // The result is put together from the descriptor alone. For example,
  // {"type":"charge","params":{"n":1}} gives
  // {"status":"ok","action_type":"charge","params":{"n":1}}, while "noop" leaves out params.
  if (type != "noop") {
    // An action that is not an object has the type "custom" and gets here with a null descriptor,
    // so it ends up with empty params.
    const core::ValueMap* descriptor = action->as_object();
    const Value* params = descriptor != nullptr ? descriptor->get("params") : nullptr;
    result.insert("params", params != nullptr ? *params : Value::empty_object());
  }
  const std::uint64_t ms = elapsed_ms(started);
  Value result_value(std::move(result));
  // The entry takes a copy of result_value, and only afterwards is the original moved into the
  // output. Swapping the two steps would store a moved-from value.
  saga_step_registry().insert_or_assign(
      key, SagaStepEntry{step_id, saga_id, std::move(compensate_action), result_value, ms,
                         SagaStepEntryStatus::Completed});
  return step_output(std::move(result_value), "completed", true, ms);
}

// Marks a recorded step as compensated. Lookup, status check and change all happen in one
// exclusive hold of the shard, so two callers cannot both find the step uncompensated and both
// compensate it.
std::expected<ValueMap, NodeError> compensate_step(const std::string& saga_id, const std::string& step_id) {
  const auto started = std::chrono::steady_clock::now();
  const std::string key = saga_step_key(saga_id, step_id);
  return saga_step_registry().with_shard_exclusive(key, [&](auto& map) -> std::expected<ValueMap, NodeError> {
    auto it = map.find(key);
    if (it == map.end()) {
      return std::unexpected(
          NodeError::execution_failed(fmt::format("saga step '{}:{}' not found in registry", saga_id, step_id)));
    }
    SagaStepEntry& entry = it->second;
    // Compensating twice is not an error: the second call changes nothing and reports the time
    // saved by the first.
    if (entry.status == SagaStepEntryStatus::Compensated) {
      return step_output(entry.result.value_or(Value::empty_object()), "compensated", false, entry.execution_time_ms);
    }
    ValueMap result;
    result.insert("status", Value("compensated"));
    result.insert("compensation_type", Value(descriptor_type(entry.compensate_action)));
    const std::uint64_t ms = elapsed_ms(started);
    entry.status = SagaStepEntryStatus::Compensated;
    entry.execution_time_ms = ms;
    return step_output(Value(std::move(result)), "compensated", false, ms);
  });
}

}  // namespace

SagaStepRegistry& saga_step_registry() { return process_registry<SagaStepEntry>(); }

// For "s1" and "pay" the key is "s1:pay", and the reserve asks for exactly those 2 + 1 + 3
// characters. Writers and readers must both build keys here, or they will miss each other's
// records.
std::string saga_step_key(std::string_view saga_id, std::string_view step_id) {
  std::string key;
  key.reserve(saga_id.size() + 1 + step_id.size());
  key.append(saga_id).append(":").append(step_id);
  return key;
}

std::string descriptor_type(const Value& descriptor) {
  const core::ValueMap* object = descriptor.as_object();
  if (object == nullptr || object->empty()) return "custom";
  const Value* type = object->get("type");
  // The string check has to come before string_unchecked. A type that is not text, such as
  // {"type":5}, therefore gives "custom".
  if (type == nullptr || !type->is_string()) return "custom";
  return std::string(type->string_unchecked().view());
}

// Uses the same parameter lists as the constructor, so a parameter added to either list shows up
// in both places.
core::NodeMetadata SagaStepNode::metadata() {
  return library_metadata(kTypeName, "Individual saga step with forward action and compensating action", "transaction",
                          data::without_descriptions(step_inputs()), data::without_descriptions(step_outputs()),
                          {"transaction", "saga", "step", "compensation"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> SagaStepNode::create(ValueMap config) {
  return std::make_unique<SagaStepNode>(configured_timeout(config, kDefaultTimeoutSeconds, kTypeName));
}

SagaStepNode::SagaStepNode(std::int64_t timeout_seconds)
    : LibraryNode(step_inputs(), step_outputs()), timeout_seconds_(timeout_seconds) {}

std::expected<ValueMap, NodeError> SagaStepNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  const auto step_id = string_input(inputs, "step_id");
  const auto saga_id = string_input(inputs, "saga_id");
  std::optional<Value> action = json_input(inputs, "action");
  Value compensate_action = json_input(inputs, "compensate_action").value_or(Value::empty_object());
  const std::string operation = string_input(inputs, "operation").value_or("execute");
  // The limit is read and checked like every other limit, but neither operation waits,
  // so it cannot expire.
  auto limit = timeout_input(inputs, timeout_seconds_);
  // What the step needs is in locals by now, so the input map is released before any work starts.
  // Further inputs must be read above this line.
  inputs = ValueMap();

  // The checks run in a fixed order: step_id, saga_id, timeout, then the operation name. A call
  // with several mistakes reports only the first.
  if (!step_id) return std::unexpected(NodeError::missing_input("step_id"));
  if (!saga_id) return std::unexpected(NodeError::missing_input("saga_id"));
  if (!limit) return std::unexpected(std::move(limit.error()));
  if (operation == "compensate") return compensate_step(*saga_id, *step_id);
  // The action goes in as an optional because only execute insists on it; compensate works from
  // the stored record.
  if (operation == "execute") return execute_step(*saga_id, *step_id, action, std::move(compensate_action));
  return std::unexpected(NodeError::invalid_input("operation", "execute or compensate", operation));
}

}  // namespace rudivir::nodes::transaction
