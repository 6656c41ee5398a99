/*
 * Keeps the books for workload migrations and steps each one through the phases of its strategy;
 * only the recorded state changes here, no workload is moved. Planning stores a record under a
 * fresh id in a process-wide registry, and later operations on that migration find it by this id,
 * so the plan has to come first. State changes go through one helper that works under a write
 * lock, while the read operations use shared access. A refused transition is an ordinary result
 * with success false, whereas bad inputs and unknown operations are errors.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/uuid.h"
#include "nodes/edge/edge_nodes.h"
#include "nodes/edge/edge_support.h"
#include "nodes/process_registry.h"

namespace rudivir::nodes::edge {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// The numeric values index kStrategyTexts, and plan turns a position in that table back into a
// Strategy, so the two must keep the same order.
enum class Strategy : std::uint8_t { Live, Cold, BlueGreen, Canary };
// The values index kStateTexts and must stay in step with it. The declaration order is not the
// order of travel, which sequence gives per strategy.
enum class State : std::uint8_t {
  Planned, InProgress, SourceStopped, Transferring, Validating, Switching, Completed, RolledBack
};

constexpr std::array<std::string_view, 4> kStrategyTexts = {"live", "cold", "blue_green", "canary"};
constexpr std::array<std::string_view, 8> kStateTexts = {"planned",    "in_progress", "source_stopped", "transferring",
                                                         "validating", "switching",   "completed",      "rolled_back"};

std::string_view text_of(Strategy s) { return kStrategyTexts[static_cast<std::size_t>(s)]; }
std::string_view text_of(State s) { return kStateTexts[static_cast<std::size_t>(s)]; }

// The phase sequence of each strategy, planned first and completed last.
std::vector<State> sequence(Strategy strategy) {
  using enum State;
  // Cold alone stops the source before the transfer and has no switching phase. Blue-green and
  // canary have no transfer, and canary switches before it validates, the reverse of live and
  // blue-green.
  switch (strategy) {
    case Strategy::Live: return {Planned, InProgress, Transferring, Validating, Switching, Completed};
    case Strategy::Cold: return {Planned, InProgress, SourceStopped, Transferring, Validating, Completed};
    case Strategy::BlueGreen: return {Planned, InProgress, Validating, Switching, Completed};
    case Strategy::Canary: return {Planned, InProgress, Switching, Validating, Completed};
  }
  // Reached only by a value outside the four enumerators; the empty sequence then leaves successor
  // with nothing to return.
  return {};
}

// Finds the state in the strategy's sequence and returns the one after it: switching leads to
// completed under live but to validating under canary. Nothing is returned for completed, which is
// last, or for a state the strategy does not contain, such as rolled_back.
std::optional<State> successor(Strategy strategy, State state) {
  const std::vector<State> steps = sequence(strategy);
  auto it = std::find(steps.begin(), steps.end(), state);
  // The order of the tests matters: it + 1 may only be formed once it is known not to be the end.
  if (it == steps.end() || it + 1 == steps.end()) return std::nullopt;
  return *(it + 1);
}

struct MigrationRecord {
  std::string migration_id;
  std::string source;
  std::string target;
  Strategy strategy = Strategy::Live;
  State state = State::Planned;
  std::int64_t canary_percent = 10;
  std::vector<std::string> history;

  // Changes of state go through here so that the last history entry keeps naming the current
  // state.
  void enter(State next) {
    state = next;
    history.emplace_back(text_of(next));
  }
};

using MigrationRegistry = core::ShardedMap<std::string, MigrationRecord>;

MigrationRegistry& registry() { return process_registry<MigrationRecord>(); }

constexpr std::string_view kRecord = "migration";

// The four fields shared by the single-migration operations; callers add their own extras to the
// returned map.
ValueMap result(std::string_view id, State state, bool success, std::string message) {
  ValueMap out;
  out.insert("migration_id", Value(id));
  out.insert("state", Value(text_of(state)));
  out.insert("success", Value(success));
  out.insert("message", Value(std::move(message)));
  return out;
}

// Checks the inputs before anything is stored, so a failed plan leaves no record behind. The
// strategy defaults to live when absent, and an unlisted text is an error.
std::expected<ValueMap, NodeError> plan(const ValueMap& inputs) {
  auto source = require_string_input(inputs, "source");
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = require_string_input(inputs, "target");
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string_view strategy_text = optional_string_input(inputs, "strategy").value_or("live");
  auto found = std::find(kStrategyTexts.begin(), kStrategyTexts.end(), strategy_text);
  if (found == kStrategyTexts.end()) {
    return std::unexpected(NodeError::invalid_input("strategy", "live, cold, blue_green, canary", std::string(strategy_text)));
  }
  MigrationRecord record;
  // The position in the text table is the enum value: "blue_green" is found at index 2, which is
  // Strategy::BlueGreen.
  record.strategy = static_cast<Strategy>(found - kStrategyTexts.begin());
  // Out-of-range percentages are pulled to the nearest bound, not rejected: 150 is stored as 100
  // and -5 as 0.
  record.canary_percent = std::clamp<std::int64_t>(integer_or(inputs, "canary_percent", 10), 0, 100);
  auto uuid = core::Uuid::new_v4();
  if (!uuid) return std::unexpected(NodeError::internal(fmt::format("failed to generate a migration id: {}", uuid.error())));
  record.migration_id = uuid->hyphenated();
  record.source = std::string(*source);
  record.target = std::string(*target);
  // The state is already Planned by default, so enter is not used; the history still needs this
  // first entry to match it.
  record.history.emplace_back(text_of(State::Planned));
  // Copied out first because the record is moved into the registry on the next line, while the id
  // is still needed as the key and for the result.
  const std::string id = record.migration_id;
  registry().insert_or_assign(id, std::move(record));
  ValueMap out = result(id, State::Planned, true, "Migration planned successfully");
  out.insert("strategy", Value(strategy_text));
  out.insert("source", Value(*source));
  out.insert("target", Value(*target));
  return out;
}

// Runs `fn` on the record under its shard's write lock, so the state check and the
// change are one step.
template <class Fn>
std::expected<ValueMap, NodeError> with_migration(const ValueMap& inputs, Fn&& fn) {
  auto id = require_string_input(inputs, "migration_id");
  if (!id) return std::unexpected(std::move(id.error()));
  // The explicit return type lets the callbacks return a plain ValueMap, which is wrapped as a
  // success here.
  return change_entry(registry(), kRecord, *id, [&](MigrationRecord& record) -> std::expected<ValueMap, NodeError> {
    return fn(*id, record);
  });
}

std::expected<ValueMap, NodeError> status(const ValueMap& inputs) {
  auto id = require_string_input(inputs, "migration_id");
  if (!id) return std::unexpected(std::move(id.error()));
  ValueMap out;
  // The result is filled in inside the callback, so the record is not used after the lookup ends.
  // For a live migration started and then advanced once, history reads planned, in_progress,
  // transferring.
  const bool found = registry().find_shared(*id, [&](const std::string&, const MigrationRecord& r) {
    out = result(*id, r.state, true, fmt::format("Migration is in state '{}'", text_of(r.state)));
    out.insert("strategy", Value(text_of(r.strategy)));
    out.insert("source", Value(r.source));
    out.insert("target", Value(r.target));
    out.insert("history", string_array(r.history));
    out.insert("canary_percent", Value(r.canary_percent));
  });
  if (!found) return std::unexpected(entry_not_found(kRecord, *id));
  return out;
}

// Gives a short entry per migration, without the history or canary percentage that status reports.
// With nothing planned it still succeeds, with an empty array.
ValueMap list() {
  core::ValueArray migrations;
  registry().for_each_shared([&](const std::string& id, const MigrationRecord& r) {
    ValueMap entry;
    entry.insert("id", Value(id));
    entry.insert("source", Value(r.source));
    entry.insert("target", Value(r.target));
    entry.insert("strategy", Value(text_of(r.strategy)));
    entry.insert("state", Value(text_of(r.state)));
    migrations.emplace_back(std::move(entry));
  });
  ValueMap out;
  out.insert("migrations", Value(std::move(migrations)));
  out.insert("count", Value(static_cast<std::int64_t>(registry().size())));
  out.insert("success", Value(true));
  out.insert("message", Value("Listed all migrations"));
  return out;
}

}  // namespace

core::NodeMetadata EdgeMigrationNode::metadata() {
  return edge_metadata(kTypeName, "Workload migration strategies with state machine",
                       {summary_param("operation", ParamType::Kind::String, true),
                        summary_param("migration_id", ParamType::Kind::String),
                        summary_param("source", ParamType::Kind::String), summary_param("target", ParamType::Kind::String),
                        summary_param("strategy", ParamType::Kind::String)},
                       {summary_param("migration_id", ParamType::Kind::String),
                        summary_param("state", ParamType::Kind::String),
                        summary_param("success", ParamType::Kind::Boolean)},
                       {"migration", "edge"});
}

// The configuration is ignored: this node has no settings, and its data lives in the shared
// registry, so separate instances see the same migrations.
std::expected<std::unique_ptr<core::Node>, NodeError> EdgeMigrationNode::create(ValueMap /*config*/) {
  return std::make_unique<EdgeMigrationNode>();
}

EdgeMigrationNode::EdgeMigrationNode()
    : LibraryNode(
          {make_param("operation", ParamType::Kind::String, "Operation: plan, start, advance, rollback, complete, status, list", true),
           make_param("migration_id", ParamType::Kind::String, "Migration identifier"),
           make_param("source", ParamType::Kind::String, "Source node/service for plan"),
           make_param("target", ParamType::Kind::String, "Target node/service for plan"),
           make_param("strategy", ParamType::Kind::String, "Migration strategy: live, cold, blue_green, canary"),
           make_param("canary_percent", ParamType::Kind::Integer, "Canary traffic percentage (0-100)")},
          {make_param("migration_id", ParamType::Kind::String, "Migration identifier"),
           make_param("state", ParamType::Kind::String, "Current migration state"),
           make_param("strategy", ParamType::Kind::String, "Migration strategy"),
           make_param("success", ParamType::Kind::Boolean, "Operation success"),
           make_param("message", ParamType::Kind::String, "Result message"),
           make_param("migrations", ParamType::array_of(ParamType::Kind::Object), "List of migrations")}) {}

std::expected<ValueMap, NodeError> EdgeMigrationNode::execute(const core::ExecutionContext& /*ctx*/,
                                                              ValueMap inputs) const {
  auto operation = require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string_view op = *operation;
  if (op == "plan") return plan(inputs);
  if (op == "start") {
    return with_migration(inputs, [](std::string_view id, MigrationRecord& r) {
      // Only a planned migration can start. A second start changes nothing and reports the current
      // state with success false.
      if (r.state != State::Planned) {
        return result(id, r.state, false, fmt::format("Cannot start migration in state '{}'", text_of(r.state)));
      }
      r.enter(State::InProgress);
      return result(id, r.state, true, "Migration started");
    });
  }
  if (op == "advance") {
    return with_migration(inputs, [](std::string_view id, MigrationRecord& r) {
      // The strategy stored at planning decides the next phase. A planned migration may be
      // advanced directly, which takes it to in_progress just as start does; completed and
      // rolled_back have no successor and are refused.
      const std::optional<State> next = successor(r.strategy, r.state);
      if (!next) return result(id, r.state, false, fmt::format("Cannot advance from state '{}'", text_of(r.state)));
      // Saved before enter overwrites the state, so the result can report both ends of the step.
      const State previous = r.state;
      r.enter(*next);
      ValueMap out = result(id, r.state, true, fmt::format("Advanced to {}", text_of(r.state)));
      out.insert("previous_state", Value(text_of(previous)));
      return out;
    });
  }
  if (op == "rollback") {
    return with_migration(inputs, [](std::string_view id, MigrationRecord& r) {
      // Completed is the one state that refuses a rollback. Afterwards advance finds no successor,
      // since no sequence contains rolled_back.
      if (r.state == State::Completed) return result(id, r.state, false, "Cannot rollback a completed migration");
      r.enter(State::RolledBack);
      return result(id, r.state, true, "Migration rolled back to source");
    });
  }
  if (op == "complete") {
    return with_migration(inputs, [](std::string_view id, MigrationRecord& r) {
      r.enter(State::Completed);
      return result(id, r.state, true, "Migration completed");
    });
  }
  if (op == "status") return status(inputs);
  if (op == "list") return list();
  return std::unexpected(unknown_operation(op, "plan, start, advance, rollback, complete, status, list"));
}

}  // namespace rudivir::nodes::edge
