// The registration step of the access-control classes. The order of the names is
// part of the module's contract.
#include "access_area.h"
#include "registration.h"

namespace rudivir::python {

// Each step calls a factory for its class object and then passes the result to add_to_module under
// the name Python code will see. The factories run in the order listed, and an exception from one
// leaves the later names unadded. A new class needs its own line here, placed with care because
// the order counts.
void register_access_control(py::module_& module) {
  using namespace access_area;
  add_to_module(module, "Permission", permission_type(module));
  add_to_module(module, "Role", role_type(module));
  add_to_module(module, "User", user_type(module));
  add_to_module(module, "RbacEvaluator", rbac_evaluator_type(module));
  add_to_module(module, "AbacPolicy", abac_policy_type(module));
  add_to_module(module, "AbacEvaluator", abac_evaluator_type(module));
  // This is the one factory in the list that takes no module argument.
  add_to_module(module, "UnconstrainedPolicyWarning", unconstrained_policy_warning());
  add_to_module(module, "AuditLogger", audit_logger_type(module));
  add_to_module(module, "AuditFilter", audit_filter_type(module));
  add_to_module(module, "AccessDecision", access_decision_type(module));
  add_to_module(module, "TenantStatus", tenant_status_type(module));
  add_to_module(module, "TenantInfo", tenant_info_type(module));
  add_to_module(module, "EnterpriseTenantContext", tenant_context_type(module));
  add_to_module(module, "TenantRegistry", tenant_registry_type(module));
  add_to_module(module, "RbacPolicy", rbac_policy_type(module));
  add_to_module(module, "RbacPolicyBuilder", rbac_policy_builder_type(module));
  add_to_module(module, "RoleBuilder", role_builder_type(module));
  add_to_module(module, "SecurityClassification", security_classification_type(module));
  add_to_module(module, "EnterpriseContext", enterprise_context_type(module));
  add_to_module(module, "PolicyEngine", policy_engine_type(module));
  add_to_module(module, "ComplianceManager", compliance_manager_type(module));
  add_to_module(module, "TokenManager", token_manager_type(module));
  // sso_provider_type hands its class holder and its method-defining function to area_class_type,
  // so the SSOProvider methods are set up from this call.
  add_to_module(module, "SSOProvider", sso_provider_type(module));
  add_to_module(module, "AuditEvent", audit_event_type(module));
  add_to_module(module, "AuditOutcome", audit_outcome_type(module));
  add_to_module(module, "AuditActor", audit_actor_type(module));
  add_to_module(module, "AuditResource", audit_resource_type(module));
  // This call gets the module itself instead of a name and an object, and it runs after every
  // class above has been added.
  add_app_role_functions(module);
}

}  // namespace rudivir::python
