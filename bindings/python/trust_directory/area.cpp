// The trust directory binding area's registration step: its classes and then its
// module functions, in a fixed order that __all__ keeps.
#include "registration.h"
#include "toolkit/binding.h"
#include "trust_directory/audit_classes.h"
#include "trust_directory/conformance_class.h"
#include "trust_directory/dimension_classes.h"
#include "trust_directory/enforcer_classes.h"
#include "trust_directory/envelope_class.h"
#include "trust_directory/manager_classes.h"
#include "trust_directory/project_class.h"
#include "trust_directory/record_classes.h"
#include "trust_directory/shadow_classes.h"

namespace rudivir::python {

void register_trust_directory(py::module_& module) {
  add_to_module(module, "TrustProject", trust_project_type(module));
  add_to_module(module, "ConstraintEnvelope", constraint_envelope_type(module));
  add_to_module(module, "StrictEnforcer", strict_enforcer_type(module));
  add_to_module(module, "VerdictDetail", verdict_detail_type(module));
  add_to_module(module, "EnforcementContext", enforcement_context_type(module));
  add_to_module(module, "VerificationReport", verification_report_type(module));
  add_to_module(module, "VerificationIssue", verification_issue_type(module));
  add_to_module(module, "RepairReport", repair_report_type(module));
  add_to_module(module, "VerificationBundle", verification_bundle_type(module));
  add_to_module(module, "ConformanceReport", conformance_report_type(module));
  add_to_module(module, "DelegationManager", delegation_manager_type(module));
  add_to_module(module, "Delegate", delegate_type(module));
  add_to_module(module, "HoldManager", hold_manager_type(module));
  add_to_module(module, "HoldRecord", hold_record_type(module));
  add_to_module(module, "MirrorManager", mirror_manager_type(module));
  add_to_module(module, "MirrorRecords", mirror_records_type(module));
  add_to_module(module, "CompetencyMap", competency_map_type(module));
  add_to_module(module, "TemplateRegistry", template_registry_type(module));
  add_to_module(module, "ShadowConfig", shadow_config_type(module));
  add_to_module(module, "ShadowRecord", shadow_record_type(module));
  add_to_module(module, "ShadowReport", shadow_report_type(module));
  add_to_module(module, "ShadowEnforcer", shadow_enforcer_type(module));
  add_to_module(module, "IntersectionResult", intersection_result_type(module));
  add_to_module(module, "AuditSession", audit_session_type(module));
  add_to_module(module, "FileChange", file_change_type(module));
  add_to_module(module, "ConstraintDiagnostics", constraint_diagnostics_type(module));
  add_to_module(module, "CheckRecord", check_record_type(module));
  add_to_module(module, "ActionResult", action_result_type(module));
  add_to_module(module, "HeldBehavior", held_behavior_type(module));
  add_to_module(module, "PostureTransitionRequest", posture_transition_request_type(module));
  add_to_module(module, "DecisionRecord", decision_record_type(module));
  add_to_module(module, "MilestoneRecord", milestone_record_type(module));
  add_to_module(module, "TrustExecutionRecord", execution_record_type(module));
  add_to_module(module, "EscalationRecord", escalation_record_type(module));
  add_to_module(module, "InterventionRecord", intervention_record_type(module));
  add_to_module(module, "AnchorRecord", anchor_record_type(module));
  add_to_module(module, "ProjectManifest", project_manifest_type(module));
  add_to_module(module, "OperationalConstraints", operational_constraints_type(module));
  add_to_module(module, "DataAccessConstraints", data_access_constraints_type(module));
  add_to_module(module, "FinancialConstraints", financial_constraints_type(module));
  add_to_module(module, "TemporalConstraints", temporal_constraints_type(module));
  add_to_module(module, "CommunicationConstraints", communication_constraints_type(module));
  add_conformance_function(module);
  add_project_functions(module);
  add_enforcer_functions(module);
  add_audit_report_function(module);
}

}  // namespace rudivir::python
