// What the governed-orchestration binding files share: the Python objects of the shared
// governance components (each a handle on one thread-safe engine object, so every holder
// sees what the others record), their class cells, and the class types of the area.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/uuid.h"
#include "morvel_agents/governance/hooks.h"
#include "morvel_agents/messages.h"
#include "morvel_agents/monitor.h"
#include "morvel_agents/supervisor.h"
#include "orchestration/orch_area.h"

namespace rudivir::python::orch_area {

struct BudgetTrackerObject {
  std::shared_ptr<morvel_agents::GovernanceBudgetTracker> tracker;
};
struct ClearanceEnforcerObject {
  std::shared_ptr<morvel_agents::ClearanceEnforcer> enforcer;
};
struct AuditTrailObject {
  std::shared_ptr<morvel_agents::AuditTrail> trail;
};
struct AccountabilityTrackerObject {
  std::shared_ptr<morvel_agents::AccountabilityTracker> tracker;
  // The str of each id a lookup has handed out, reused by later lookups instead of made
  // again; guarded by the interpreter lock, which every method holds, and emptied when large.
  std::unordered_map<core::Uuid, pybind11::object> id_texts;
};
struct DerelictionDetectorObject {
  std::shared_ptr<morvel_agents::DerelictionDetector> detector;
};
struct BypassManagerObject {
  std::shared_ptr<morvel_agents::BypassManager> manager;
};
struct CascadeManagerObject {
  std::shared_ptr<morvel_agents::CascadeManager> manager;
  std::shared_ptr<morvel_agents::AgentLifecycleManager> lifecycle;
};
struct VacancyManagerObject {
  std::shared_ptr<morvel_agents::VacancyManager> manager;
};

extern ClassType budget_tracker_class;
extern ClassType clearance_enforcer_class;
extern ClassType audit_trail_class;
extern ClassType accountability_tracker_class;
extern ClassType dereliction_detector_class;
extern ClassType bypass_manager_class;
extern ClassType cascade_manager_class;
extern ClassType vacancy_manager_class;

// A final class (Python code cannot subclass it) under "builtins".
template <typename Object, typename Define>
py::handle gov_class(ClassType& cell, py::module_ module, const std::string& doc, Define define,
                     bool constructible = true) {
  return plan_area::final_class<Object>(cell, module, doc, define, constructible);
}

// None, or a str holding a UUID (ValueError "invalid UUID: ..." otherwise).
std::optional<core::Uuid> optional_uuid_arg(const char* name, py::handle value);
// "public" ... "top_secret"/"topsecret" in any case; ValueError "unknown clearance level: '<text>'".
zelk::ClassificationLevel parse_clearance_level(std::string_view text);
// The level's name: "Public", "Restricted", "Confidential", "Secret", "TopSecret".
std::string_view clearance_name(zelk::ClassificationLevel level);
// The level's lower-case text: "public" ... "top_secret".
std::string_view clearance_text(zelk::ClassificationLevel level);

// A new OrchGovernanceSnapshot holding `snapshot`.
py::object make_governance_snapshot(const morvel_agents::GovernanceSnapshot& snapshot);
// A new OrchDelegateResult holding the three fields.
py::object make_delegate_result(morvel_agents::DelegateResult result);

// The node executor over a Python execute_node(node_id, spec_json): each call takes the
// interpreter lock; a raise or a non-str answer fails the node, never the run.
morvel_agents::NodeExecutor python_node_executor(std::shared_ptr<PyRef> callable);

// OrchPlanMonitor.with_governance: a new composition over the components of an
// OrchGovernanceHooks, attached under the monitor's exclusive borrow.
void attach_monitor_governance(PlanMonitorObject& monitor, py::handle hooks);

// budget, clearance, audit, snapshots
py::handle governance_snapshot_type(py::module_ m);
py::handle budget_snapshot_type(py::module_ m);
py::handle dimension_snapshot_type(py::module_ m);
py::handle budget_tracker_type(py::module_ m);
py::handle budget_event_type(py::module_ m);
py::handle budget_event_type_type(py::module_ m);
py::handle budget_evaluator_type(py::module_ m);
py::handle budget_warning_type(py::module_ m);
py::handle budget_warning_config_type(py::module_ m);
py::handle budget_warning_zone_type(py::module_ m);
py::handle budget_policy_type(py::module_ m);
py::handle clearance_level_type(py::module_ m);
py::handle clearance_enforcer_type(py::module_ m);
py::handle audit_trail_type(py::module_ m);
py::handle audit_record_type(py::module_ m);
py::handle audit_event_type_type(py::module_ m);

// accountability, dereliction, bypass, cascade and vacancy, layered verdicts
py::handle accountability_tracker_type(py::module_ m);
py::handle accountability_outcome_type(py::module_ m);
py::handle accountability_record_type(py::module_ m);
py::handle dereliction_config_type(py::module_ m);
py::handle dereliction_detector_type(py::module_ m);
py::handle dereliction_warning_type(py::module_ m);
py::handle dereliction_severity_type(py::module_ m);
py::handle duty_type_type(py::module_ m);
py::handle bypass_manager_type(py::module_ m);
py::handle held_action_type(py::module_ m);
py::handle bypass_record_type(py::module_ m);
py::handle cascade_manager_type(py::module_ m);
py::handle cascade_event_type(py::module_ m);
py::handle cascade_trigger_type(py::module_ m);
py::handle vacancy_manager_type(py::module_ m);
py::handle vacancy_event_type(py::module_ m);
py::handle orphan_type_type(py::module_ m);
py::handle vacancy_action_type(py::module_ m);
py::handle l3_verdict_source_type(py::module_ m);
py::handle l3_layer_result_type(py::module_ m);
py::handle l3_verdict_type(py::module_ m);

// hooks, the ZELK engine, the tool bridge, the supervisor
py::handle governance_hooks_type(py::module_ m);
py::handle zelk_engine_config_type(py::module_ m);
py::handle zelk_engine_type(py::module_ m);
py::handle zelk_mcp_bridge_type(py::module_ m);
py::handle mcp_verdict_type(py::module_ m);
py::handle tool_policy_type(py::module_ m);
py::handle supervisor_config_type(py::module_ m);
py::handle supervisor_result_type(py::module_ m);
py::handle governed_supervisor_type(py::module_ m);

}  // namespace rudivir::python::orch_area
