// The delegate binding area: its classes, functions and exception types, added to
// the module in their fixed order.
#include "audit_chain_class.h"
#include "cascade.h"
#include "chain_id.h"
#include "compiled_org.h"
#include "conformance_vectors.h"
#include "dispatch_class.h"
#include "effective_envelope.h"
#include "envelope_classes.h"
#include "errors.h"
#include "genesis_functions.h"
#include "lifecycle_functions.h"
#include "record_classes.h"
#include "registration.h"
#include "tenant_scope.h"
#include "trust_key_pair.h"
#include "toolkit/binding.h"

namespace rudivir::python {

// Fills the module in one pass of straight-line code. Classes and exception types go through the
// local add helper, while free functions are added by add_ helpers that take the module
// themselves. Nothing is caught here, so a step that throws ends the registration and leaves the
// later names unbound.
void register_delegate_runtime(py::module_& module) {
  using namespace delegate_area;
  // Captures the module by reference, which is fine because the lambda does not outlive this call.
  // The handle is evaluated before add runs, so a class exists before its name is bound.
  auto add = [&](const char* name, py::handle object) { add_to_module(module, name, object); };
  // For the record classes the name given here repeats the first string of the class's holder.
  // Change both together, or the attribute and the class's own name will differ.
  add("DelegateId", delegate_id_type(module));
  add("DelegateIdentity", delegate_identity_type(module));
  add("DelegateIdentityMetadata", delegate_identity_metadata_type(module));
  add("DelegateRole", delegate_role_type(module));
  add("DelegateRoleId", delegate_role_id_type(module));
  add("DelegateRoleBinding", delegate_role_binding_type(module));
  add("DelegateRoleScope", delegate_role_scope_type(module));
  add("DelegateCapabilitySet", delegate_capability_set_type(module));
  add("DelegateVoiceAttrs", delegate_voice_attrs_type(module));
  add("DelegateRoleLifecycleState", delegate_role_lifecycle_state_type(module));
  add("DelegateLifecycleState", delegate_lifecycle_state_type(module));
  // The constraint envelope comes from the envelope file and not from the record holders, but it
  // keeps its place among the record types.
  add("DelegateConstraintEnvelope", delegate_constraint_envelope_type(module));
  add("DelegateMessage", delegate_message_type(module));
  add("DelegateInboundIntentEnvelope", delegate_inbound_intent_envelope_type(module));
  add("DelegateIntentSource", delegate_intent_source_type(module));
  add("DelegateGenesisRecord", delegate_genesis_record_type(module));
  add("DelegateAuditChainRecord", delegate_audit_chain_record_type(module));
  add("DelegatePrincipal", delegate_principal_type(module));
  add("DelegatePostureLevel", delegate_posture_level_type(module));

  // These are the exception objects that native code raises through, so catching the module
  // attribute catches what the area throws. For example, raise_trust_error raises
  // access_denied_error for a refused access, and Python sees it as DelegateAccessDeniedError.
  add("DelegateError", delegate_error.handle());
  add("DelegateGenesisError", genesis_error.handle());
  add("DelegateLifecycleError", lifecycle_error.handle());
  add("DelegateAccessDeniedError", access_denied_error.handle());

  // The classes with behaviour start here, mixed with further record types such as the
  // organisation definition, whose getters live with the other record classes.
  add("DelegateTrustKeyPair", delegate_trust_key_pair_type(module));
  add("DelegateRehydrationProof", delegate_rehydration_proof_type(module));
  add("DelegateChainId", delegate_chain_id_type(module));
  add("DelegateAuditChain", delegate_audit_chain_type(module));
  add("DelegateLifecycle", delegate_lifecycle_type(module));
  add("DelegateDispatchEngine", delegate_dispatch_engine_type(module));
  add("DelegateDispatchOutcome", delegate_dispatch_outcome_type(module));
  add("DelegateOrgDefinition", delegate_org_definition_type(module));
  add("DelegateCompiledOrg", delegate_compiled_org_type(module));
  add("DelegateKnowledgeItem", delegate_knowledge_item_type(module));
  add("DelegateRoleClearance", delegate_role_clearance_type(module));
  add("DelegateTrustPostureLevel", delegate_trust_posture_level_type(module));
  add("DelegateKnowledgeSharePolicy", delegate_knowledge_share_policy_type(module));
  add("DelegateZelkBridge", delegate_zelk_bridge_type(module));
  add("DelegateAccessDecision", delegate_access_decision_type(module));

  // Functions are bound after the classes above, so those names already exist in the module when
  // the functions are defined.
  add_verify_genesis(module);
  add_rooted_genesis(module);
  add_legal_next(module);
  add_is_legal_transition(module);
  add_compile_org(module);
  add_check_zelk_access(module);

  // The second group of exception types. Four of them are chosen by raise_trust_error: envelope,
  // tenant isolation, cascade widening and tightening.
  add("DelegateEnvelopeError", envelope_error.handle());
  add("DelegateCascadeError", cascade_error.handle());
  add("DelegateTenantIsolationError", tenant_isolation_error.handle());
  add("DelegateCascadeWideningError", cascade_widening_error.handle());
  add("DelegateTighteningError", tightening_error.handle());

  add("DelegateRoleEnvelope", delegate_role_envelope_type(module));
  add("DelegateTaskEnvelope", delegate_task_envelope_type(module));
  // Its holder is defined beside the other governance records, but its name is added here with the
  // envelope and cascade classes.
  add("DelegateDelegationScope", delegate_delegation_scope_type(module));
  add("DelegateZelkConstraintEnvelope", delegate_zelk_constraint_envelope_type(module));
  add("DelegateTenantScope", delegate_tenant_scope_type(module));
  add("DelegateEffectiveEnvelopeSnapshot", delegate_effective_envelope_snapshot_type(module));
  add("DelegateCascadeApproval", delegate_cascade_approval_type(module));
  add("DelegateTenantScopedCascade", delegate_tenant_scoped_cascade_type(module));

  add_effective_multi_role_envelope(module);

  // The conformance group closes the sequence: its exception type, then its vector class, then its
  // functions.
  add("DelegateConformanceError", conformance_error.handle());
  add("DelegateConformanceVector", delegate_conformance_vector_type(module));
  add_conformance_functions(module);
}

}  // namespace rudivir::python
