// What the governed-orchestration binding files share: the Python objects of the shared
// governance components (each a handle on one thread-safe engine object, so every holder
// sees what the others record), their class cells, and the class types of the area.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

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
// Agent ids and their str, both ways, for the tracker's hot methods: the str a lookup
// handed out is handed out again instead of made anew, and a str that assign read before
// is not parsed again. Direct-mapped (an id takes its slot from the one there), so the
// memory stays bounded and no choice of ids makes a call slower than without the cache.
// Guarded by the interpreter lock, which every method of the tracker holds.
struct AgentIdTexts {
  static constexpr std::size_t kTextSlots = 1024;
  static constexpr std::size_t kParsedSlots = 1024;
  struct Text {
    core::Uuid id;
    pybind11::object text;
  };
  struct Parsed {
    pybind11::object text;  // held, so that its address names no other str while here
    core::Uuid id;
  };
  std::array<Text, kTextSlots> texts;
  std::array<Parsed, kParsedSlots> parsed;
};
struct AccountabilityTrackerObject {
  std::shared_ptr<morvel_agents::AccountabilityTracker> tracker;
  std::unique_ptr<AgentIdTexts> id_texts;  // made on first use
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
