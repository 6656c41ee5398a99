// The trust-records binding area: its classes, functions and exception types, added
// to the module in their fixed order.
#include "authority.h"
#include "authority_directory.h"
#include "delegation_chain.h"
#include "enum_classes.h"
#include "exceptions.h"
#include "governed_settings.h"
#include "identifiers.h"
#include "jwt.h"
#include "key_pair.h"
#include "ledger.h"
#include "lineage_chain.h"
#include "limits.h"
#include "nonces.h"
#include "human_authority.h"
#include "reasoning_classes.h"
#include "records.h"
#include "registration.h"
#include "scores.h"
#include "signature.h"
#include "signed_artifact.h"
#include "stores.h"
#include "tracker.h"
#include "trust_operations.h"
#include "tsa.h"
#include "toolkit/binding.h"
#include "verdicts.h"
#include "wrab_chain.h"

namespace rudivir::python {

// Each class step runs its `*_type` function first and hands the resulting handle to add_to_module
// under the Python name spelled here. The module is passed on by value, which copies only a
// reference, so the steps share one Python module. Nothing here catches an exception: a step that
// throws ends the function, and the names after it are not added.
void register_trust_records(py::module_& module) {
  add_to_module(module, "AlgorithmId", algorithm_id_type(module));
  add_to_module(module, "SignedArtifact", signed_artifact_type(module));
  add_to_module(module, "QorvKeyPair", qorv_key_pair_type(module));
  // Runs get_or_create in signature.cpp, which builds the class. make_qorv_signature relies on the
  // type existing before it casts its first instance.
  add_to_module(module, "QorvSignature", qorv_signature_type(module));
  add_to_module(module, "QorvOrgId", qorv_org_id_type(module));
  add_to_module(module, "QorvAgentId", qorv_agent_id_type(module));

  add_to_module(module, "QorvConstraintDimensions", qorv_constraint_dimensions_type(module));
  add_to_module(module, "QorvResourceLimits", qorv_resource_limits_type(module));
  add_to_module(module, "QorvConfidentialityLevel", qorv_confidentiality_level_type(module));
  add_to_module(module, "QorvEvidenceReference", qorv_evidence_reference_type(module));
  add_to_module(module, "QorvReasoningTrace", qorv_reasoning_trace_type(module));
  add_to_module(module, "QorvWrabChain", qorv_wrab_chain_type(module));
  add_to_module(module, "QorvNonceTracker", qorv_nonce_tracker_type(module));

  // Takes the module alone: unlike in the class steps, no handle or Python name passes through
  // here, so a rename of what it adds is made in its own definition.
  add_qorv_create_challenge(module);

  add_to_module(module, "QorvActionType", qorv_action_type_type(module));
  add_to_module(module, "QorvActionOutcome", qorv_action_outcome_type(module));
  add_to_module(module, "QorvResourceConsumption", qorv_resource_consumption_type(module));
  add_to_module(module, "QorvTracker", qorv_tracker_type(module));
  add_to_module(module, "QorvDelegationScope", qorv_delegation_scope_type(module));
  add_to_module(module, "QorvDelegationChain", qorv_delegation_chain_type(module));
  // This class and the four after it are the records of records.h. They go in as delegation,
  // envelope, genesis, anchor, attestation, which is not the order of that header's declarations,
  // so the header is no guide to the module order.
  add_to_module(module, "QorvDelegationRecord", qorv_delegation_record_type(module));
  add_to_module(module, "QorvConstraintEnvelope", qorv_constraint_envelope_type(module));
  add_to_module(module, "QorvGenesisRecord", qorv_genesis_record_type(module));
  add_to_module(module, "QorvAuditAnchor", qorv_audit_anchor_type(module));
  add_to_module(module, "QorvCapabilityAttestation", qorv_capability_attestation_type(module));
  add_to_module(module, "QorvTrustLineageChain", qorv_trust_lineage_chain_type(module));
  add_to_module(module, "QorvHumanOrigin", qorv_human_origin_type(module));
  add_to_module(module, "QorvHoldQueue", qorv_hold_queue_type(module));
  add_to_module(module, "QorvPseudoAgentConfig", qorv_pseudo_agent_config_type(module));
  add_to_module(module, "QorvPseudoAgent", qorv_pseudo_agent_type(module));
  add_to_module(module, "QorvTrustScoreConfig", qorv_trust_score_config_type(module));

  // Puts the four score functions at this point of the order. They take plain values, not a
  // QorvTrustScoreConfig, so they do not depend on the class added just before.
  add_qorv_trust_score_functions(module);

  add_to_module(module, "QorvEuAiActArticle", qorv_eu_ai_act_article_type(module));
  add_to_module(module, "QorvOwaspAgenticItem", qorv_owasp_agentic_item_type(module));

  add_qorv_suggest_eu_ai_act_articles(module);

  add_to_module(module, "QorvSubjectType", qorv_subject_type_type(module));
  add_to_module(module, "QorvRotationStatus", qorv_rotation_status_type(module));
  add_to_module(module, "QorvRotationConfig", qorv_rotation_config_type(module));
  add_to_module(module, "QorvReasoningVerificationLevel", qorv_reasoning_verification_level_type(module));
  add_to_module(module, "QorvVerifyOptions", qorv_verify_options_type(module));
  add_to_module(module, "QorvMemoryStore", qorv_memory_store_type(module));
  add_to_module(module, "QorvFilesystemStore", qorv_filesystem_store_type(module));
  add_to_module(module, "QorvSqlxStore", qorv_sqlx_store_type(module));
  add_to_module(module, "QorvTsaConfig", qorv_tsa_config_type(module));
  add_to_module(module, "QorvInMemoryLedger", qorv_in_memory_ledger_type(module));
  // One of three class names without the `Qorv` prefix, with AlgorithmId and SignedArtifact. The
  // literal is the name Python code uses, so it cannot be derived from a common pattern.
  add_to_module(module, "LedgerIntegrity", ledger_integrity_type(module));
  add_to_module(module, "QorvGovernedTaodConfig", qorv_governed_taod_config_type(module));
  add_to_module(module, "QorvJwtClaims", qorv_jwt_claims_type(module));
  add_to_module(module, "QorvOrganizationalAuthority", qorv_organizational_authority_type(module));
  add_to_module(module, "QorvAuthorityRegistry", qorv_authority_registry_type(module));
  add_to_module(module, "QorvVerdict", qorv_verdict_type(module));
  add_to_module(module, "QorvStrictEnforcer", qorv_strict_enforcer_type(module));
  add_to_module(module, "QorvHeldBehavior", qorv_held_behavior_type(module));
  add_to_module(module, "QorvTrustOperations", qorv_trust_operations_type(module));

  // The accessors give references, which an initializer list cannot hold, so the loop walks their
  // addresses. List order is the order of addition, and an exception type left out of the list is
  // not added by this function.
  for (ExceptionType* type : {&qorv_error(), &qorv_validation_error(), &qorv_authority_error(),
                              &qorv_envelope_error(), &qorv_constraint_error(), &qorv_delegation_error()}) {
    // The Python name comes from the exception type itself, where the classes above have theirs
    // spelled as literals.
    add_to_module(module, type->name(), type->handle());
  }
}

}  // namespace rudivir::python
