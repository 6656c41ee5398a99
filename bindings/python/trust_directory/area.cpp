// The trust directory binding area's registration step: its classes and then its
// module functions, in a fixed order that __all__ keeps.
#include "registration.h"

#include <utility>
#include <vector>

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
namespace {

// Deleting a settable attribute reads "property has no deleter" rather than the
// interpreter's wording, which varies between versions.
void refuse_deleting_properties(py::handle type) {
  // The deleter is built on the first call and then shared by every class passed in. Its reference
  // is released into a plain static pointer, so it lives as long as the process and no static
  // destructor touches Python after the interpreter has shut down.
  static PyObject* deleter = nullptr;
  if (deleter == nullptr) {
    py::cpp_function refuse([](py::handle) {
      throw_python(PyExc_AttributeError, "property has no deleter");
    });
    deleter = refuse.release().ptr();
  }
  // This is the type's own namespace, so properties inherited from a base class are not visited
  // here.
  py::dict members = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict);
  py::handle property_type = reinterpret_cast<PyObject*>(&PyProperty_Type);
  // The new properties are collected first and set in a second loop, so the type's dict is not
  // written while it is being iterated. The pairs own their references, which keeps each key and
  // new property alive in between.
  std::vector<std::pair<py::object, py::object>> replacements;
  for (auto [key, value] : members) {
    if (!py::isinstance(value, property_type)) continue;
    // Only a property with a setter and no deleter is replaced. One with fset None is skipped and
    // keeps the interpreter's own message, and one that already has an fdel keeps it. A second
    // pass over the same type therefore finds nothing to replace.
    if (value.attr("fset").is_none() || !value.attr("fdel").is_none()) continue;
    // property.deleter does not change the property it is called on: it returns a new one with the
    // same getter and setter plus the deleter, which is why the result must be stored back under
    // the same key.
    replacements.emplace_back(py::reinterpret_borrow<py::object>(key),
                              py::reinterpret_borrow<py::object>(value).attr("deleter")(py::handle(deleter)));
  }
  for (const auto& [key, replaced] : replacements) {
    // Setting through the type, rather than writing into its dict, lets the interpreter drop its
    // cached attribute lookups for that name. A failure leaves a Python exception pending, which
    // error_already_set picks up and carries out of registration.
    if (PyObject_SetAttr(type.ptr(), key.ptr(), replaced.ptr()) != 0) throw py::error_already_set();
  }
}

// Every class of the area offers no weak references, including those built before
// this rule (the envelope and its dimensions, the report classes).
void add_class(py::module_& module, const char* name, py::handle type) {
  // Classes completed by finish_class have been through this call once already. ConformanceReport
  // is completed without finish_class, so for it this is the call that applies the rule.
  forbid_weak_references(type);
  refuse_deleting_properties(type);
  add_to_module(module, name, type);
}

}  // namespace

// An exception from any step ends the registration at once and nothing is rolled back: classes
// added before it stay in the module.
void register_trust_directory(py::module_& module) {
  add_class(module, "TrustProject", trust_project_type(module));
  add_class(module, "ConstraintEnvelope", constraint_envelope_type(module));
  add_class(module, "StrictEnforcer", strict_enforcer_type(module));
  add_class(module, "VerdictDetail", verdict_detail_type(module));
  add_class(module, "EnforcementContext", enforcement_context_type(module));
  add_class(module, "VerificationReport", verification_report_type(module));
  add_class(module, "VerificationIssue", verification_issue_type(module));
  add_class(module, "RepairReport", repair_report_type(module));
  add_class(module, "VerificationBundle", verification_bundle_type(module));
  add_class(module, "ConformanceReport", conformance_report_type(module));
  add_class(module, "DelegationManager", delegation_manager_type(module));
  add_class(module, "Delegate", delegate_type(module));
  add_class(module, "HoldManager", hold_manager_type(module));
  add_class(module, "HoldRecord", hold_record_type(module));
  add_class(module, "MirrorManager", mirror_manager_type(module));
  add_class(module, "MirrorRecords", mirror_records_type(module));
  add_class(module, "CompetencyMap", competency_map_type(module));
  add_class(module, "TemplateRegistry", template_registry_type(module));
  add_class(module, "ShadowConfig", shadow_config_type(module));
  add_class(module, "ShadowRecord", shadow_record_type(module));
  add_class(module, "ShadowReport", shadow_report_type(module));
  add_class(module, "ShadowEnforcer", shadow_enforcer_type(module));
  add_class(module, "IntersectionResult", intersection_result_type(module));
  add_class(module, "AuditSession", audit_session_type(module));
  add_class(module, "FileChange", file_change_type(module));
  add_class(module, "ConstraintDiagnostics", constraint_diagnostics_type(module));
  add_class(module, "CheckRecord", check_record_type(module));
  add_class(module, "ActionResult", action_result_type(module));
  add_class(module, "HeldBehavior", held_behavior_type(module));
  add_class(module, "PostureTransitionRequest", posture_transition_request_type(module));
  add_class(module, "DecisionRecord", decision_record_type(module));
  add_class(module, "MilestoneRecord", milestone_record_type(module));
  add_class(module, "TrustExecutionRecord", execution_record_type(module));
  add_class(module, "EscalationRecord", escalation_record_type(module));
  add_class(module, "InterventionRecord", intervention_record_type(module));
  add_class(module, "AnchorRecord", anchor_record_type(module));
  add_class(module, "ProjectManifest", project_manifest_type(module));
  add_class(module, "OperationalConstraints", operational_constraints_type(module));
  add_class(module, "DataAccessConstraints", data_access_constraints_type(module));
  add_class(module, "FinancialConstraints", financial_constraints_type(module));
  add_class(module, "TemporalConstraints", temporal_constraints_type(module));
  add_class(module, "CommunicationConstraints", communication_constraints_type(module));
  // The functions come after the classes because they may return instances of them:
  // run_conformance fetches the ConformanceReport class and casts to it, so that class has to
  // exist before the function can be called.
  add_conformance_function(module);
  add_project_functions(module);
  add_enforcer_functions(module);
  add_audit_report_function(module);
}

}  // namespace rudivir::python
