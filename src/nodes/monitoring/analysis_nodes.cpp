/*
 * Implements three analysis nodes: one replays transaction operations and derives rates, one finds
 * cycles in a resource-wait graph, and one pairs conflicting accesses in a trace. Each execute
 * builds its working state from the inputs alone, so nothing carries over between runs. The
 * parameter helpers are called with own true for the node's own lists and false for the metadata
 * record, and some entries exist only in the node's own lists. The two detectors work on string
 * views into the input map, which execute holds until it returns, and they fail with a
 * resource-limit error rather than cut a result short.
 */
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nodes/monitoring/monitoring_nodes.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// ---- transactions

std::vector<core::ParamDef> transaction_inputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(family_param("transaction_id", ParamType::Kind::String, own, "Unique transaction identifier", true));
  params.push_back(family_param("operation", ParamType::Kind::String, own, "Operation: start, update, complete, fail", true));
  params.push_back(family_param("metadata", ParamType::Kind::Object, own, "Additional transaction metadata"));
  params.push_back(family_param("duration_ms", ParamType::Kind::Integer, own,
                         "Transaction duration in milliseconds (for complete/fail)"));
  // The batch input is offered only by the node itself; the metadata record describes the
  // single-operation form.
  if (own) {
    params.push_back(family_param("transactions", ParamType::array_of(ParamType::Kind::Object), own,
                           "Batch of transactions to process"));
  }
  return params;
}

std::vector<core::ParamDef> transaction_outputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(family_param("status", ParamType::Kind::String, own, "Transaction status after operation"));
  if (own) {
    params.push_back(family_param("duration_ms", ParamType::Kind::Integer, own, "Transaction duration"));
    params.push_back(family_param("step_count", ParamType::Kind::Integer, own, "Number of update steps"));
  }
  params.push_back(family_param("success_rate", ParamType::Kind::Float, own,
                         "Success rate over settled transactions; NULL when none have settled"));
  params.push_back(family_param("settled_transactions", ParamType::Kind::Integer, own,
                         "Denominator of success_rate: transactions in a terminal state"));
  params.push_back(family_param("active_transactions", ParamType::Kind::Integer, own, "Number of active transactions"));
  return params;
}

// State of one transaction id. The status is "active", "completed" or "failed"; duration_ms stays
// 0 until a complete or fail sets it, and step_count counts the updates since the last start.
struct TransactionRecord {
  std::string status;
  std::int64_t duration_ms = 0;
  std::int64_t step_count = 0;
  ValueMap metadata;
};

// Folds a sequence of operations into one record per id. The two counters rise with each complete
// or fail applied to a known id, while active transactions are not counted here but derived from
// the records at the end.
struct TransactionTracker {
  // std::less<> lets find take a string_view without building a string. The map's order by id also
  // decides which record execute reports.
  std::map<std::string, TransactionRecord, std::less<>> records;
  std::int64_t completed = 0;
  std::int64_t failed = 0;

  // Applies one operation. Only start creates a record; update, complete and fail on an unknown id
  // succeed without any effect and are not counted.
  std::expected<void, NodeError> apply(std::string_view id, std::string_view operation, ValueMap metadata,
                                       std::int64_t duration_ms) {
    if (operation == "start") {
      // A second start for the same id replaces the whole record, so its steps, duration and
      // metadata begin afresh.
      records.insert_or_assign(std::string(id), TransactionRecord{"active", 0, 0, std::move(metadata)});
      return {};
    }
    // Checked before the lookup, so an unknown operation is an error even when the id is unknown
    // too.
    if (operation != "update" && operation != "complete" && operation != "fail") {
      return std::unexpected(
          NodeError::invalid_input("operation", "start, update, complete, or fail", std::string(operation)));
    }
    auto it = records.find(id);
    if (it == records.end()) return {};
    TransactionRecord& record = it->second;
    if (operation == "update") {
      ++record.step_count;
      for (auto& [key, value] : metadata) record.metadata.insert(key, value);
    } else if (operation == "complete") {
      record.status = "completed";
      record.duration_ms = duration_ms;
      ++completed;
    } else {
      record.status = "failed";
      record.duration_ms = duration_ms;
      ++failed;
    }
    return {};
  }
};

// Returns a clone, so the record owns its metadata apart from the inputs. A missing or non-object
// entry gives an empty map.
ValueMap metadata_of(const ValueMap& object) {
  const Value* v = object.get("metadata");
  return v != nullptr && v->is_object() ? v->object_unchecked().clone() : ValueMap{};
}

// A missing or non-integer duration counts as 0, not as an error.
std::int64_t duration_of(const ValueMap& object) {
  const Value* v = object.get("duration_ms");
  return v != nullptr && v->is_integer() ? v->integer_unchecked() : 0;
}

// ---- deadlocks

std::vector<core::ParamDef> deadlock_inputs(bool own) {
  std::vector<core::ParamDef> params;
  params.push_back(family_param("edges", ParamType::array_of(ParamType::Kind::Object), own,
                         "Resource-wait edges: [{holder, waiter, resource}]", true));
  if (own) {
    params.push_back(family_param("detection_algorithm", ParamType::Kind::String, own,
                           "Detection method: cycle_detection (default)"));
  }
  return params;
}

std::vector<core::ParamDef> deadlock_outputs(bool own) {
  return {family_param("deadlock_detected", ParamType::Kind::Boolean, own, "Whether a deadlock was detected"),
          family_param("cycles", ParamType::array_of(ParamType::array_of(ParamType::Kind::String)), own,
                "List of detected cycles (each is a list of process IDs)"),
          family_param("involved_processes", ParamType::array_of(ParamType::Kind::String), own,
                "All processes involved in deadlocks"),
          family_param("resolution_suggestion", ParamType::Kind::String, own, "Suggested resolution for detected deadlocks")};
}

// ---- races

std::vector<core::ParamDef> race_inputs(bool own) {
  return {family_param("execution_trace", ParamType::array_of(ParamType::Kind::Object), own,
                "List of {thread_id, operation, resource, timestamp} events", true),
          family_param("analysis_type", ParamType::Kind::String, own, "Analysis method: happens_before (default), lock_based")};
}

std::vector<core::ParamDef> race_outputs(bool own) {
  return {family_param("races_detected", ParamType::Kind::Boolean, own, "Whether any race conditions were detected"),
          family_param("race_conditions", ParamType::array_of(ParamType::Kind::Object), own, "Detected race conditions"),
          family_param("confidence_score", ParamType::Kind::Float, own, "Confidence score (0.0 to 1.0)")};
}

// One usable trace entry. The texts are views into the input trace, which has to stay alive and
// unchanged while events are in use.
struct AccessEvent {
  std::string_view thread_id;
  std::string_view operation;
  std::string_view resource;
  std::int64_t timestamp;
};

// Exact, case-sensitive match; any other operation name is treated as a non-writing access.
bool is_write(std::string_view operation) { return operation == "write" || operation == "modify"; }

// One access to a resource. The event pointer refers into the vector of events, which must not
// grow once these are taken. held_lock says that the thread held at least one lock at that point,
// without recording which.
struct Access {
  const AccessEvent* event;
  bool held_lock;
};

}  // namespace

// ---------------------------------------------------------------------------------

core::NodeMetadata TransactionMonitorNode::metadata() {
  return library_metadata(kTypeName, "Track transaction lifecycle and success/failure rates", "monitoring",
                          metadata_params(transaction_inputs(false)), metadata_params(transaction_outputs(false)),
                          {"monitoring", "transaction", "tracking"});
}

TransactionMonitorNode::TransactionMonitorNode()
    : StatelessNode(transaction_inputs(true), transaction_outputs(true)) {}

std::expected<ValueMap, NodeError> TransactionMonitorNode::execute(const core::ExecutionContext& /*ctx*/,
                                                                   ValueMap inputs) const {
  TransactionTracker tracker;
  // An array here, even an empty one, selects the batch form, and the top-level transaction_id and
  // operation are then not read.
  if (const Value* batch = inputs.get("transactions"); batch != nullptr && batch->is_array()) {
    for (const Value& element : batch->array_unchecked()) {
      const ValueMap* object = element.as_object();
      if (object == nullptr) continue;
      // Batch elements have fallbacks where the single form insists on its inputs: without an id
      // they go under "unknown", without an operation they count as start.
      auto applied = tracker.apply(string_field(*object, "transaction_id", "unknown"),
                                   string_field(*object, "operation", "start"), metadata_of(*object),
                                   duration_of(*object));
      // One bad operation fails the whole run, and the results of earlier elements are dropped
      // with the tracker.
      if (!applied) return std::unexpected(std::move(applied.error()));
    }
  } else {
    const Value* id = inputs.get("transaction_id");
    if (id == nullptr || !id->is_string()) return std::unexpected(NodeError::missing_input("transaction_id"));
    const Value* operation = inputs.get("operation");
    if (operation == nullptr || !operation->is_string()) return std::unexpected(NodeError::missing_input("operation"));
    auto applied = tracker.apply(id->string_unchecked().view(), operation->string_unchecked().view(),
                                 metadata_of(inputs), duration_of(inputs));
    if (!applied) return std::unexpected(std::move(applied.error()));
  }

  ValueMap outputs;
  // Since only start creates records, this covers an empty batch as well as any run without a
  // start.
  if (tracker.records.empty()) {
    outputs.insert("status", Value("unknown"));
    outputs.insert("duration_ms", Value(0));
    outputs.insert("step_count", Value(0));
  } else {
    // The record with the greatest id in map order supplies these three outputs: with ids t1 and
    // t2 it is t2, whichever was touched last.
    const TransactionRecord& last = tracker.records.rbegin()->second;
    outputs.insert("status", Value(last.status));
    outputs.insert("duration_ms", Value(last.duration_ms));
    outputs.insert("step_count", Value(last.step_count));
  }
  // Saturating: a batch cannot realistically reach the bound, but the sum must not wrap.
  const std::int64_t settled =
      tracker.completed > INT64_MAX - tracker.failed ? INT64_MAX : tracker.completed + tracker.failed;
  outputs.insert("settled_transactions", Value(settled));
  // Null keeps "nothing settled yet" apart from a true rate of 0 and avoids dividing by zero.
  // Three completed and one failed give 3 / 4 = 0.75.
  outputs.insert("success_rate",
                 settled == 0 ? Value() : Value(static_cast<double>(tracker.completed) / static_cast<double>(settled)));
  const auto active = std::count_if(tracker.records.begin(), tracker.records.end(),
                                    [](const auto& entry) { return entry.second.status == "active"; });
  outputs.insert("active_transactions", Value(static_cast<std::int64_t>(active)));
  return outputs;
}

// ---------------------------------------------------------------------------------

core::NodeMetadata DeadlockDetectorNode::metadata() {
  return library_metadata(kTypeName, "Detect deadlocks in resource-wait graphs via cycle detection", "monitoring",
                          metadata_params(deadlock_inputs(false)), metadata_params(deadlock_outputs(false)), {"monitoring", "deadlock", "concurrency"});
}

DeadlockDetectorNode::DeadlockDetectorNode() : StatelessNode(deadlock_inputs(true), deadlock_outputs(true)) {}

// Numbers the process names, draws an edge from each waiter to the holder it waits for, and
// searches depth first; an edge back to a vertex on the current path closes a cycle. If A holds
// what B wants and B holds what A wants, A is 0 and B is 1, the path grows to 0, 1, and the edge
// from 1 back to 0 reports the cycle A, B.
std::expected<ValueMap, NodeError> DeadlockDetectorNode::execute(const core::ExecutionContext& /*ctx*/,
                                                                 ValueMap inputs) const {
  const Value* edges = inputs.get("edges");
  if (edges == nullptr || !edges->is_array()) return std::unexpected(NodeError::missing_input("edges"));

  std::vector<std::string_view> names;
  std::map<std::string_view, std::size_t> index;
  // Gives each name a dense number in order of first appearance. emplace leaves a known name's
  // number alone, and a new name gets the position it is about to take in names, which keeps the
  // two containers in step.
  const auto vertex = [&](std::string_view name) {
    auto [it, inserted] = index.emplace(name, names.size());
    if (inserted) names.push_back(name);
    return it->second;
  };
  std::vector<std::vector<std::size_t>> out;  // oldest edge first; walked newest first
  for (const Value& element : edges->array_unchecked()) {
    const ValueMap* object = element.as_object();
    if (object == nullptr) continue;
    const std::size_t holder = vertex(string_field(*object, "holder", "unknown"));
    const std::size_t waiter = vertex(string_field(*object, "waiter", "unknown"));
    // The two lookups may have added names, so the edge lists must grow before out[waiter] is
    // indexed.
    if (out.size() < names.size()) out.resize(names.size());
    out[waiter].push_back(holder);
  }
  out.resize(names.size());

  // Depth-first search with an explicit stack: a long wait chain must not exhaust the
  // thread's stack. Each frame remembers how many of its edges it has walked.
  std::vector<bool> visited(names.size(), false);
  // visited stays set for good, while on_path is cleared when the search leaves a vertex. Both are
  // needed: reaching a finished vertex again by another route is no cycle.
  std::vector<bool> on_path(names.size(), false);
  std::vector<std::size_t> path;
  // Gives the start of a cycle without scanning the path. An entry is stale once its vertex has
  // left the path, so it is read only where on_path is set.
  std::vector<std::size_t> path_position(names.size(), 0);  // of vertices on the path
  std::size_t cycle_members = 0;
  std::vector<std::pair<std::size_t, std::size_t>> frames;  // vertex, edges done
  std::vector<std::vector<std::size_t>> cycles;
  // Starting from each vertex not yet visited also reaches parts of the graph that are not
  // connected to each other.
  for (std::size_t root = 0; root < names.size(); ++root) {
    if (visited[root]) continue;
    visited[root] = on_path[root] = true;
    path_position[root] = path.size();
    path.push_back(root);
    frames.emplace_back(root, 0);
    while (!frames.empty()) {
      // Both names refer into the top frame. Pushing a frame may move the storage, so done is
      // advanced before the push and neither name is used after it.
      auto& [v, done] = frames.back();
      const std::vector<std::size_t>& targets = out[v];
      if (done == targets.size()) {
        // v refers into the frame, so the flag must be cleared before the frame is popped. path
        // and frames grow and shrink together.
        on_path[v] = false;
        path.pop_back();
        frames.pop_back();
        continue;
      }
      // Walks the edges from the back: with three targets, done 0, 1 and 2 give indexes 2, 1 and
      // 0. The order affects which cycles are reported and in what sequence.
      const std::size_t t = targets[targets.size() - 1 - done];
      ++done;
      if (!visited[t]) {
        visited[t] = on_path[t] = true;
        path_position[t] = path.size();
        path.push_back(t);
        frames.emplace_back(t, 0);
      } else if (on_path[t]) {
        // The cycle is the path from t to its end: with path 0, 1, 2 and t = 1 it is 1, 2. A
        // process waiting on itself gives a cycle of one, and a repeated closing edge reports its
        // cycle again. Not every possible cycle is listed, but a graph that has one yields at
        // least one.
        const auto from = path.begin() + static_cast<std::ptrdiff_t>(path_position[t]);
        // Added up before the copy below, so the limit is enforced before memory is spent. Members
        // count once per cycle they appear in, because many closing edges on one long path could
        // otherwise make the output far larger than the input.
        cycle_members += static_cast<std::size_t>(path.end() - from);
        if (cycle_members > kMaxCycleMembers) {
          return std::unexpected(NodeError::resource_limit(
              "cycles", fmt::format("at most {} process entries across the reported cycles", kMaxCycleMembers)));
        }
        cycles.emplace_back(from, path.end());
      }
    }
  }

  std::vector<std::string_view> involved;
  core::ValueArray cycle_values;
  cycle_values.reserve(cycles.size());
  for (const auto& cycle : cycles) {
    core::ValueArray ids;
    ids.reserve(cycle.size());
    for (std::size_t v : cycle) {
      ids.emplace_back(names[v]);
      involved.push_back(names[v]);
    }
    cycle_values.emplace_back(std::move(ids));
  }
  // unique drops only neighbouring duplicates, so sorting has to come first. Cycles A, B and B, C
  // give A, B, B, C and then three processes, in name order.
  std::sort(involved.begin(), involved.end());
  involved.erase(std::unique(involved.begin(), involved.end()), involved.end());
  core::ValueArray involved_values;
  involved_values.reserve(involved.size());
  for (std::string_view id : involved) involved_values.emplace_back(id);

  ValueMap outputs;
  outputs.insert("deadlock_detected", Value(!cycles.empty()));
  outputs.insert("resolution_suggestion",
                 Value(cycles.empty() ? std::string("No deadlock detected.")
                                      : fmt::format("Deadlock detected involving {} processes. Consider releasing "
                                                    "resources in a consistent order or using timeout-based acquisition.",
                                                    involved.size())));
  outputs.insert("cycles", Value(std::move(cycle_values)));
  outputs.insert("involved_processes", Value(std::move(involved_values)));
  return outputs;
}

// ---------------------------------------------------------------------------------

core::NodeMetadata RaceConditionDetectorNode::metadata() {
  return library_metadata(kTypeName, "Detect concurrent access race conditions in execution traces", "monitoring",
                          metadata_params(race_inputs(false)), metadata_params(race_outputs(false)), {"monitoring", "race-condition", "concurrency"});
}

RaceConditionDetectorNode::RaceConditionDetectorNode() : StatelessNode(race_inputs(true), race_outputs(true)) {}

// Groups accesses by resource and reports each pair from different threads in which at least one
// writes. Lock state and pairing follow the order of the trace; timestamps are only copied into
// the report. Any analysis_type other than "lock_based", or none, leaves locks out of account.
std::expected<ValueMap, NodeError> RaceConditionDetectorNode::execute(const core::ExecutionContext& /*ctx*/,
                                                                      ValueMap inputs) const {
  const Value* trace = inputs.get("execution_trace");
  if (trace == nullptr || !trace->is_array()) return std::unexpected(NodeError::missing_input("execution_trace"));
  const Value* analysis = inputs.get("analysis_type");
  const bool lock_based = analysis != nullptr && analysis->is_string() && analysis->string_unchecked().view() == "lock_based";

  std::vector<AccessEvent> events;
  events.reserve(trace->array_unchecked().size());
  for (const Value& element : trace->array_unchecked()) {
    const ValueMap* object = element.as_object();
    if (object == nullptr) continue;
    const Value* thread = object->get("thread_id");
    const Value* operation = object->get("operation");
    const Value* resource = object->get("resource");
    const Value* timestamp = object->get("timestamp");
    // An entry lacking one of the four fields, or with a wrong type, is skipped without an error
    // and does not count towards the confidence score either.
    if (thread == nullptr || !thread->is_string() || operation == nullptr || !operation->is_string() ||
        resource == nullptr || !resource->is_string() || timestamp == nullptr || !timestamp->is_integer()) {
      continue;
    }
    events.push_back({thread->string_unchecked().view(), operation->string_unchecked().view(),
                      resource->string_unchecked().view(), timestamp->integer_unchecked()});
  }

  std::map<std::string_view, std::vector<Access>> by_resource;
  if (lock_based) {
    // Locks held by each thread at the current point of the trace. A lock taken twice is listed
    // twice, and one unlock removes both entries.
    std::map<std::string_view, std::vector<std::string_view>> held;
    for (const AccessEvent& event : events) {
      // In this mode lock and unlock events only change the held locks and are not accesses
      // themselves.
      if (event.operation == "lock") {
        held[event.thread_id].push_back(event.resource);
      } else if (event.operation == "unlock") {
        if (auto it = held.find(event.thread_id); it != held.end()) std::erase(it->second, event.resource);
      } else {
        // find instead of operator[] avoids creating an empty entry for a thread that never locked
        // anything.
        const auto it = held.find(event.thread_id);
        by_resource[event.resource].push_back({&event, it != held.end() && !it->second.empty()});
      }
    }
  } else {
    for (const AccessEvent& event : events) by_resource[event.resource].push_back({&event, false});
  }

  core::ValueArray races;
  for (const auto& [resource, accesses] : by_resource) {
    for (std::size_t i = 0; i < accesses.size(); ++i) {
      // Starting at i + 1 visits each pair once, with the entry earlier in the trace as thread1.
      // Four accesses to one resource make 6 pairs, so the work grows with the square of the
      // accesses.
      for (std::size_t j = i + 1; j < accesses.size(); ++j) {
        const Access& a = accesses[i];
        const Access& b = accesses[j];
        if (a.event->thread_id == b.event->thread_id) continue;
        if (!is_write(a.event->operation) && !is_write(b.event->operation)) continue;
        // A pair is exempt only when both threads held a lock; one access without any is enough to
        // report it.
        if (lock_based && a.held_lock && b.held_lock) continue;
        // Checked before adding, so exactly kMaxReportedRaces races still succeed and the next one
        // fails the run.
        if (races.size() == kMaxReportedRaces) {
          return std::unexpected(NodeError::resource_limit(
              "race_conditions", fmt::format("at most {} reported races per execution", kMaxReportedRaces)));
        }
        races.emplace_back(ValueMap{{"resource", Value(resource)},
                                    {"thread1", Value(a.event->thread_id)},
                                    {"thread2", Value(b.event->thread_id)},
                                    {"timestamp1", Value(a.event->timestamp)},
                                    {"timestamp2", Value(b.event->timestamp)}});
      }
    }
  }

  const double n = static_cast<double>(events.size());
  const double r = static_cast<double>(races.size());
  // With races the score starts at 0.5 and grows with races per event: 1 race in 4 events gives
  // 0.25 * 0.5 + 0.5 = 0.625. Pairs can outnumber events, hence the cap at 1.0. Without races it
  // grows with the size of the trace: 30 events give 0.3, and from 80 on it stays at 0.8.
  const double confidence = events.empty() ? 0.0 : !races.empty() ? std::min(r / n * 0.5 + 0.5, 1.0)
                                                                   : std::min(n / 100.0, 0.8);
  ValueMap outputs;
  // Has to be read before the next line moves races away.
  outputs.insert("races_detected", Value(!races.empty()));
  outputs.insert("race_conditions", Value(std::move(races)));
  outputs.insert("confidence_score", Value(confidence));
  return outputs;
}

}  // namespace rudivir::nodes
