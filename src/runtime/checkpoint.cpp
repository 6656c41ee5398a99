/*
 * Turns a run's state into a checkpoint record, saves it, and judges whether a stored record fits
 * a workflow. Saving is best-effort: a failure reaches the log but not the caller. Resuming rests
 * on two independent checks, workflow_hash_fault for the definition and check_resumable for the
 * record's version and contents; neither calls the other, so passing one says nothing about the
 * other.
 */
#include "runtime/checkpoint.h"

#include <fmt/format.h>

#include "core/log.h"
#include "stores/checkpoint_store.h"

namespace rudivir::runtime {

namespace {
constexpr std::string_view kTarget = "rudivir_core::runtime";
}  // namespace

// Any kind other than GateClosed takes the transitive form with its `via`, so a kind added to
// SkipReason later would silently land there. from_checkpoint_skip mirrors this, and the two must
// change together.
core::SkipReason to_checkpoint_skip(const SkipReason& reason) {
  if (reason.kind == SkipReason::Kind::GateClosed) return core::SkipReason::gate_closed();
  return core::SkipReason::transitively_gated(reason.via);
}

SkipReason from_checkpoint_skip(const core::SkipReason& reason) {
  if (reason.kind == core::SkipReason::Kind::GateClosed) return SkipReason::gate_closed();
  return SkipReason::transitively_gated(reason.via);
}

core::WorkflowCheckpoint build_checkpoint(std::string run_id, std::string workflow_hash,
                                          const core::Workflow& workflow,
                                          std::map<std::string, core::ValueMap> results,
                                          const std::map<std::string, SkipReason, std::less<>>& skipped,
                                          const InertGates& inert_gates,
                                          core::ValueMap workflow_inputs, std::uint64_t current_level,
                                          std::optional<core::CheckpointCyclePosition> cycle_position) {
  core::WorkflowCheckpoint cp = core::WorkflowCheckpoint::create(std::move(run_id), std::move(workflow_hash));
  for (const auto& level : workflow.levels()) {
    for (const core::NodeIndex index : level) {
      // Keeps node_id from being called with an index the workflow does not have.
      if (index >= workflow.node_count()) continue;
      const std::string& id = workflow.node_id(index);
      // Only results count here, so a skipped node is listed as pending too; the gate record below
      // tells the two apart. This loop must run before `results` is moved away.
      if (!results.contains(id)) cp.pending_node_ids.push_back(id);
    }
  }
  cp.completed_nodes = std::move(results);
  cp.workflow_inputs = std::move(workflow_inputs);
  cp.current_level = current_level;
  cp.cycle_position = cycle_position;
  // The gate record is attached even when nothing was skipped, because check_resumable rejects a
  // version 2 record without one.
  core::CheckpointGateRecord gates;
  for (const auto& [id, reason] : skipped) gates.skipped.emplace(id, to_checkpoint_skip(reason));
  std::set<std::string> known(inert_gates.known.begin(), inert_gates.known.end());
  // The flag survives into the record, so a reader can tell a full list of inert gates from one
  // with gaps below the resume level.
  gates.inert_gates = inert_gates.incomplete_below_resume
                          ? core::InertGates::incomplete_below_resume(std::move(known))
                          : core::InertGates::complete(std::move(known));
  cp.gate_record = std::move(gates);
  return cp;
}

boost::asio::awaitable<void> write_checkpoint(std::shared_ptr<stores::CheckpointStore> store,
                                              core::WorkflowCheckpoint checkpoint) {
  // Store and checkpoint are parameters by value and live in the coroutine frame, so both outlast
  // the suspension during the save.
  if (!store) co_return;
  auto saving = store->save(checkpoint);
  auto saved = co_await std::move(saving);
  if (!saved) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "failed to write workflow checkpoint (best-effort, continuing)",
                {"checkpoint_id", checkpoint.checkpoint_id}, {"run_id", checkpoint.run_id},
                {"operation", "save"}, {"error", saved.error().to_string()});
  }
}

std::optional<std::string> workflow_hash_fault(std::string_view recorded_hash,
                                               std::string_view workflow_hash) {
  if (recorded_hash == workflow_hash) return std::nullopt;
  return fmt::format(
      "it was written for workflow hash {} but the workflow being resumed hashes to {}; its "
      "recorded outputs and position belong to another definition",
      recorded_hash, workflow_hash);
}

std::optional<core::NotResumableReason> check_resumable(const core::Workflow& workflow,
                                                        const core::WorkflowCheckpoint& cp) {
  if (cp.version != 1 && cp.version != 2) return core::NotResumableReason::unsupported_version(cp.version);
  // Version 2 must carry a gate record and version 1 must not; either mismatch is refused. Past
  // this point a version 2 record surely has one, which the dereference further down relies on.
  if ((cp.version == 2) != cp.gate_record.has_value()) {
    return core::NotResumableReason::version_field_mismatch();
  }
  if (cp.version == 1) {
    // Without a gate record a node below the resume level that has no output may have been
    // declined or may have failed; the record cannot tell which.
    const auto& levels = workflow.levels();
    // Only levels before the resume level matter: with current_level 2, levels 0 and 1 are
    // checked. The size bound covers a current_level beyond the workflow's last level.
    for (std::size_t l = 0; l < levels.size() && l < cp.current_level; ++l) {
      for (const core::NodeIndex index : levels[l]) {
        if (index >= workflow.node_count()) continue;
        const std::string& id = workflow.node_id(index);
        if (!cp.completed_nodes.contains(id)) return core::NotResumableReason::predates_gate_record(id);
      }
    }
    return std::nullopt;
  }
  // A skipped id is contradicted when the workflow has no such node, or when the node also has an
  // output, since a node cannot be both skipped and completed.
  const auto contradicted = [&](const std::string& id) {
    return !workflow.find_node(id).has_value() || cp.completed_nodes.contains(id);
  };
  for (const auto& [id, reason] : cp.gate_record->skipped) {
    if (contradicted(id)) return core::NotResumableReason::inconsistent_record(id);
  }
  // For inert gates only existence is checked; having an output as well is no contradiction.
  for (const auto& id : cp.gate_record->inert_gates.gates) {
    if (!workflow.find_node(id).has_value()) return core::NotResumableReason::inconsistent_record(id);
  }
  return std::nullopt;
}

}  // namespace rudivir::runtime
