// The trust directory binding area's registration step: its classes in their
// fixed order (the envelope, the five dimension classes, then the project classes).
#include "registration.h"
#include "toolkit/binding.h"
#include "trust_directory/conformance_class.h"
#include "trust_directory/dimension_classes.h"
#include "trust_directory/envelope_class.h"
#include "trust_directory/project_class.h"
#include "trust_directory/shadow_classes.h"

namespace rudivir::python {

void register_trust_directory(py::module_& module) {
  add_to_module(module, "ConstraintEnvelope", constraint_envelope_type(module));
  add_to_module(module, "OperationalConstraints", operational_constraints_type(module));
  add_to_module(module, "DataAccessConstraints", data_access_constraints_type(module));
  add_to_module(module, "FinancialConstraints", financial_constraints_type(module));
  add_to_module(module, "TemporalConstraints", temporal_constraints_type(module));
  add_to_module(module, "CommunicationConstraints", communication_constraints_type(module));
  add_to_module(module, "TrustProject", trust_project_type(module));
  add_to_module(module, "VerificationReport", verification_report_type(module));
  add_to_module(module, "VerificationIssue", verification_issue_type(module));
  add_to_module(module, "RepairReport", repair_report_type(module));
  add_to_module(module, "ConformanceReport", conformance_report_type(module));
  add_to_module(module, "MirrorManager", mirror_manager_type(module));
  add_to_module(module, "ShadowConfig", shadow_config_type(module));
  add_to_module(module, "ShadowReport", shadow_report_type(module));
  add_to_module(module, "ShadowEnforcer", shadow_enforcer_type(module));
  add_conformance_function(module);
  add_project_functions(module);
}

}  // namespace rudivir::python
